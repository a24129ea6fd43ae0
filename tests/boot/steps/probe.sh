# The sandbox probe in place of the command under every other setting of
# the unit, then as a plain service; each is also read from outside while it
# waits (its lines in probe/probe-outside).
probe_markers
mkdir -p "/run/systemd/system/$UNIT.d"
printf '[Service]\nExecStart=\nExecStart=%s confined\n' "$KVS_PROBE" >"/run/systemd/system/$UNIT.d/probe.conf"
systemctl daemon-reload
# A probe that fails its unit still leaves its lines to judge.
probe confined "$UNIT"
probe plain kvs-sandbox-probe-plain.service
collect probe
cp /run/kvs-probe-outside "$RESULTS/probe/probe-outside" || echo nothing was read from outside
