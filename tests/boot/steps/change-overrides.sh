# An override changed (an integer and a string: the host's copy, put in
# before the boot), and the unit restarted.
cp "$KVS_CHANGED_OVERRIDES" "$KVS_OVERRIDES_LAYER"
restart "$UNIT"
