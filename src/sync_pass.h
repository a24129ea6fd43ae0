#pragma once

#include <glib.h>

inline constexpr const char TARGET_PATH[] = "/etc/kestrune/video.conf";

// Brings the target file at target_path into step with master, writing it
// only when a value differs or the old file did not load. A file that exists
// and does not load is named in a warning and kept at "<target_path>.old"
// before it is replaced, and is not replaced when it cannot be kept. TRUE
// when the file was already in step and left untouched. ret_sync_dir is set
// on every path: TRUE when the file's directory must be flushed too, that is
// when the old file did not load (or the channel count could not be read).
gboolean sync_target_conf(GKeyFile *master, const gchar *target_path, gboolean *ret_sync_dir);
