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

// Gives the regular file at path the name kept_path too, or only that name;
// 0, or the errno of the call that failed. -1 when path is no regular file
// and so nothing is kept.
int keep_regular_file(const gchar *path, const gchar *kept_path)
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
    return rename(path, kept_path) == 0 ? 0 : errno;
}

// Keeps a target that exists but did not load at "<target>.old" before it is
// replaced, so that what the rewrite cannot carry over (all after the line
// the parser stopped at, or a whole file the command could not read)
// survives, with its inode and so its bytes, owner and mode. An earlier kept
// file is replaced. TRUE when the target may then be replaced: it was kept,
// or it is no regular file (a directory cannot be replaced anyway, and a
// symbolic link is replaced by the new file while what it points to is left
// alone). FALSE, after the warning, when it could not be kept: then it is not
// replaced either.
gboolean keep_unloaded_target(const gchar *target_path)
{
    g_autofree gchar *kept_path = g_strconcat(target_path, ".old", nullptr);
    const int failure = keep_regular_file(target_path, kept_path);
    if (failure < 0)
        return TRUE;
    if (failure != 0) {
        g_warning("Failed to keep %s as %s: %s", target_path, kept_path, strerror(failure));
        return FALSE;
    }
    g_info("Kept %s as %s", target_path, kept_path);
    return TRUE;
}

} // namespace

gboolean sync_target_conf(GKeyFile *master, const gchar *target_path, gboolean *ret_sync_dir)
{
    g_autoptr(GError) error = nullptr;
    const gint num_channels = g_key_file_get_integer(master, "Common", "NumChannels", &error);
    if (error) {
        g_warning("Failed to get NumChannels from master keyfile");
        // The file is neither read nor written, but the caller still
        // flushes it and its directory: whatever an earlier run left there,
        // perhaps cut off between its save and its flush, then reaches
        // storage.
        *ret_sync_dir = TRUE;
        return FALSE;
    }

    // A file that is missing or malformed loads as far as it parses. A
    // missing one is a first boot and goes unreported; any other failure is
    // named, and the file is kept before it is replaced.
    g_autoptr(GKeyFile) target = g_key_file_new();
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

    if (in_sync) {
        g_info("%s is in sync", target_path);
    } else if (keep && !keep_unloaded_target(target_path)) {
        // Not replaced: the flush that follows a failed save still runs.
    } else {
        g_info("Writing %s", target_path);
        // Replaces the file as a whole: a reader sees the old file or the
        // new one, never a mix.
        if (!g_key_file_save_to_file(target, target_path, &error))
            g_warning("Failed to save file %s : %s", target_path, error->message);
    }

    // A file that did not load may be new: its directory entry needs the
    // flush too.
    *ret_sync_dir = !target_loaded;
    return in_sync;
}
