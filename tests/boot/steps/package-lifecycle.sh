# On the running machine: the package installed again over itself, removed,
# installed after the removal and purged. The unit is stopped before the
# install, so that a start by it would show.
package reinstalled install --reinstall "$KVS_UPGRADE_PACKAGE"
package removed remove "$KVS_PACKAGE"
systemctl stop "$UNIT"
collect stopped
package installed install "$KVS_UPGRADE_PACKAGE"
package purged purge "$KVS_PACKAGE"
