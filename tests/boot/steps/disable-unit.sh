# The unit disabled and stopped, as an administrator would.
systemctl disable "$UNIT"
systemctl stop "$UNIT"
