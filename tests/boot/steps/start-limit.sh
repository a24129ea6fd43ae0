# Last in its boot, since after it the unit refuses to start: the unit
# restarted until systemd refuses a start (its default start limit, 5
# starts in 10 s, counted from the boot's own run on), then reset as an
# administrator would, then started again.
starts=0
while restart "$UNIT"; do
	starts=$((starts + 1))
done
echo "refused after $starts restarts in this step"
monitor start-limit
systemctl reset-failed "$UNIT"
monitor reset-failed
systemctl start "$UNIT"
monitor started
