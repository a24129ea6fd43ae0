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

// What a pass found the target to need, besides its verdict.
enum class TargetSave {
    None,          // in step, or the pass could not tell: nothing is written
    Write,         // rewritten as a whole
    KeepThenWrite, // it exists and did not load: kept, then rewritten
};

// The outcome of the pass in memory: sync_target_conf's result, its
// ret_sync_dir, and the save.
struct TargetStep {
    gboolean in_sync;
    gboolean sync_dir;
    TargetSave save;
};

// The pass in memory: loads target_path into target (new and empty) and
// brings it into step with master, logging what it finds (the channel count
// it cannot read, a target that does not load, every change, and "is in
// sync"). Writes nothing: the save it asks for is save_target_conf's.
TargetStep step_target_conf(GKeyFile *master, const gchar *target_path, GKeyFile *target);

// Carries out that save: keeps the old file as "<target_path>.old" when
// asked, then writes target over target_path. A target moved to its kept
// name is put back when the write fails.
void save_target_conf(GKeyFile *target, const gchar *target_path, TargetSave save);

// Logs what save_target_conf would log if every call it makes succeeded,
// and does nothing else: it only looks at what kind of file is at
// target_path, since only a regular file is kept.
void preview_save_target_conf(const gchar *target_path, TargetSave save);
