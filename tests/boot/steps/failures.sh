# Each failure a restart of the unit within the boot: the override layer
# moved away; the layer back and /etc/kestrune removed; the directory made
# again.
mv "$KVS_OVERRIDES_LAYER" /etc/kvs-boot/overrides.moved
restart "$UNIT"
collect missing-override
mv /etc/kvs-boot/overrides.moved "$KVS_OVERRIDES_LAYER"
rm -r "$TARGET_DIR"
restart "$UNIT"
collect target-dir-removed
mkdir -m 0755 "$TARGET_DIR"
restart "$UNIT"
collect remade
