# This release (put in before the boot) installed with apt over the
# previous one on the running machine.
package upgraded install "$KVS_UPGRADE_PACKAGE"
