# Where the time of an in-sync run goes: the unit's own run, the same run as
# a plain transient service, then three runs straight from this shell, each
# a line "START END" in nanoseconds.
restart "$UNIT"
systemd-run --quiet -p Type=oneshot -p RemainAfterExit=yes --unit="$KVS_UNSANDBOXED" "$KVS_COMMAND"
collect timing "$KVS_UNSANDBOXED.service"
for i in 1 2 3; do
	start=$(date +%s%N)
	"$KVS_COMMAND"
	end=$(date +%s%N)
	echo "$start $end"
done >"$RESULTS/timing/direct"
