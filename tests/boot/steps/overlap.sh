# Runs that overlap, on a video.conf that no longer loads: each round
# makes the hand edit again (the host's lines, put in before the boot,
# appended to the file the round before wrote), then starts the unit's run
# and two runs from this shell at once, which take turns on /etc/kestrune.
# The hand runs are not sandboxed; the unit's is.
overlap_round() {
	cat "$KVS_HAND_EDIT" >>"$TARGET"
	restart "$UNIT" &
	"$KVS_COMMAND" &
	"$KVS_COMMAND" &
	wait
}
overlap_round
collect overlap-1
overlap_round
collect overlap-2
overlap_round
collect overlap-3
