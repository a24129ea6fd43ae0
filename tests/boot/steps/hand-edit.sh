# video.conf edited by hand so that it no longer loads (the host's lines,
# put in before the boot, appended), and the unit restarted.
cat "$KVS_HAND_EDIT" >>"$TARGET"
restart "$UNIT"
collect kept
