#include "sync_pass.h"

#include "key_mapping.h"
#include "key_sync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Applies every row of table between the two groups; every row is visited,
// whatever the earlier rows found. An unreadable master value is reported but
// neither forces nor prevents a write.
template <std::size_t N>
gboolean sync_group(const std::array<KeyMapping, N> &table, GKeyFile *master,
                    const gchar *master_group, GKeyFile *target, const gchar *target_group,
                    gboolean in_sync)
{
    // Looked up once for the whole table. A group that was missing holds, later
    // on, only the keys that earlier rows of this table set in it, and no two
    // rows share a target key (checked where the tables are defined): so every
    // row finds its own key missing.
    const TargetGroup state =
        g_key_file_has_group(target, target_group) ? TargetGroup::Present : TargetGroup::Missing;
    g_autoptr(GError) error = nullptr;
    for (const KeyMapping &mapping : table) {
        const gboolean same =
            is_mapping_in_sync(mapping, master, master_group, target, target_group, state, &error);
        if (error) {
            g_warning("Failed to sync %s: %s", mapping.master_key, error->message);
            g_clear_error(&error);
        } else {
            in_sync = in_sync && same;
        }
    }
    return in_sync;
}

// A group name: prefix, then number in decimal, as "%s%u" prints them. The
// names of every channel are made on every run, and printf's machinery costs
// a good deal more than the digits.
class GroupName {
public:
    GroupName(const gchar *prefix, guint number)
    {
        gchar digits[10];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<gchar>('0' + number % 10u);
            number /= 10u;
        } while (number != 0);
        gchar *end = g_stpcpy(text_, prefix);
        while (count > 0)
            *end++ = digits[--count];
        *end = '\0';
    }
    const gchar *c_str() const { return text_; }

private:
    gchar text_[32]; // the longer prefix, "VideoChannel ", and ten digits
};

// How a target was kept: by a second name, so that it stays where its
// readers look, or moved to the kept name.
enum class Kept { Linked, Moved };

// Gives the regular file at path the name kept_path too, or only that name;
// 0, or the errno of the call that failed. -1 when path is no regular file
// and so nothing is kept.
int keep_regular_file(const gchar *path, const gchar *kept_path, Kept *ret_kept)
{
    struct stat st {};
    if (lstat(path, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return -1;

    // A second name for the file, renamed over the earlier kept one: the
    // target stays where its readers look until the new file replaces it.
    // The name is fixed, so a link that a killed run left there is removed
    // first rather than blocking every later keep.
    g_autofree gchar *linked = g_strconcat(kept_path, ".tmp", nullptr);
    unlink(linked);
    if (link(path, linked) == 0) {
        if (rename(linked, kept_path) == 0) {
            // rename(2) does nothing when both names are already the same
            // file: the target that a run killed after its keep left, kept
            // again. The second name would stay then.
            unlink(linked);
            *ret_kept = Kept::Linked;
            return 0;
        }
        const int failure = errno;
        unlink(linked);
        return failure;
    }
    if (errno != EPERM)
        return errno;
    // The kernel's protected_hardlinks refuses a link to a file that this
    // process neither owns nor may read and write, and the unit leaves root
    // no capability that lifts it: a 0600 file of another owner, say. Such a
    // file is moved to the kept name instead, and readers find no target
    // until the new one is written.
    if (rename(path, kept_path) != 0)
        return errno;
    *ret_kept = Kept::Moved;
    return 0;
}

void log_kept(const gchar *target_path, const gchar *kept_path)
{
    g_info("Kept %s as %s", target_path, kept_path);
}

void log_writing(const gchar *target_path)
{
    g_info("Writing %s", target_path);
}

// Keeps a target that exists but did not load at kept_path before it is
// replaced, so that what the rewrite cannot carry over (all after the line
// the parser stopped at, or a whole file the command could not read)
// survives, with its inode and so its bytes, owner and mode. An earlier kept
// file is replaced. TRUE when the target may then be replaced: it was kept,
// or it is no regular file (a directory cannot be replaced anyway, and a
// symbolic link is replaced by the new file while what it points to is left
// alone). FALSE, after the warning, when it could not be kept: then it is not
// replaced either. ret_moved tells whether the target left its place.
gboolean keep_unloaded_target(const gchar *target_path, const gchar *kept_path, gboolean *ret_moved)
{
    Kept kept = Kept::Linked;
    const int failure = keep_regular_file(target_path, kept_path, &kept);
    *ret_moved = failure == 0 && kept == Kept::Moved;
    if (failure < 0)
        return TRUE;
    if (failure != 0) {
        g_warning("Failed to keep %s as %s: %s", target_path, kept_path, strerror(failure));
        return FALSE;
    }
    log_kept(target_path, kept_path);
    return TRUE;
}

// A target moved to its kept name is put back when the new file could not
// be written, so that its readers find the file they had rather than none.
// The keep's rename had already replaced any older kept file: none is left.
void restore_moved_target(const gchar *target_path, const gchar *kept_path)
{
    if (rename(kept_path, target_path) == 0)
        g_info("Restored %s from %s", target_path, kept_path);
    else
        g_warning("Failed to restore %s from %s: %s", target_path, kept_path, strerror(errno));
}

} // namespace

TargetStep step_target_conf(GKeyFile *master, const gchar *target_path, GKeyFile *target)
{
    g_autoptr(GError) error = nullptr;
    const gint num_channels = g_key_file_get_integer(master, "Common", "NumChannels", &error);
    if (error) {
        g_warning("Failed to get NumChannels from master keyfile");
        // The file is neither read nor written, but the caller still
        // flushes it and its directory: whatever an earlier run left there,
        // perhaps cut off between its save and its flush, then reaches
        // storage.
        return {FALSE, TRUE, TargetSave::None};
    }

    // A file that is missing or malformed loads as far as it parses. A
    // missing one is a first boot and goes unreported; any other failure is
    // named, and the file is kept before it is replaced.
    g_autoptr(GError) load_error = nullptr;
    const gboolean target_loaded =
        g_key_file_load_from_file(target, target_path, G_KEY_FILE_NONE, &load_error);
    const gboolean keep =
        !target_loaded && !g_error_matches(load_error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (keep)
        g_warning("Failed to load %s: %s", target_path, load_error->message);

    // A target that did not load starts out of step, so that it is written
    // whatever its values, and heals; one that loaded is written only when a
    // value differs.
    gboolean in_sync =
        sync_group(common_mappings, master, "Common", target, "Common", target_loaded);

    // Master channels count from 1, target channels from 0.
    for (gint i = 0; i < num_channels; i++) {
        const guint index = static_cast<guint>(i);
        const GroupName master_group("Channel ", index + 1u);
        const GroupName target_group("VideoChannel ", index);
        in_sync = sync_group(channel_mappings, master, master_group.c_str(), target,
                             target_group.c_str(), in_sync);
    }

    if (in_sync)
        g_info("%s is in sync", target_path);
    const TargetSave save = in_sync ? TargetSave::None
                            : keep  ? TargetSave::KeepThenWrite
                                    : TargetSave::Write;
    // A file that did not load may be new: its directory entry needs the
    // flush too.
    return {in_sync, !target_loaded, save};
}

void save_target_conf(GKeyFile *target, const gchar *target_path, TargetSave save)
{
    if (save == TargetSave::None)
        return;
    g_autofree gchar *kept_path = nullptr;
    gboolean moved = FALSE;
    if (save == TargetSave::KeepThenWrite) {
        kept_path = g_strconcat(target_path, ".old", nullptr);
        // Not replaced: the flush that follows a failed save still runs.
        if (!keep_unloaded_target(target_path, kept_path, &moved))
            return;
    }
    log_writing(target_path);
    // Replaces the file as a whole: a reader sees the old file or the new
    // one, never a mix.
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_save_to_file(target, target_path, &error)) {
        g_warning("Failed to save file %s : %s", target_path, error->message);
        if (moved)
            restore_moved_target(target_path, kept_path);
    }
}

void preview_save_target_conf(const gchar *target_path, TargetSave save)
{
    if (save == TargetSave::None)
        return;
    if (save == TargetSave::KeepThenWrite) {
        // Only a regular file is kept; a file that is gone by now would
        // fail the keep, which is no longer a preview of success.
        struct stat st {};
        if (lstat(target_path, &st) != 0 || S_ISREG(st.st_mode)) {
            g_autofree gchar *kept_path = g_strconcat(target_path, ".old", nullptr);
            log_kept(target_path, kept_path);
        }
    }
    log_writing(target_path);
}

gboolean sync_target_conf(GKeyFile *master, const gchar *target_path, gboolean *ret_sync_dir)
{
    g_autoptr(GKeyFile) target = g_key_file_new();
    const TargetStep step = step_target_conf(master, target_path, target);
    save_target_conf(target, target_path, step.save);
    *ret_sync_dir = step.sync_dir;
    return step.in_sync;
}
