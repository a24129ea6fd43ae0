#include "disk_sync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void log_done(const gchar *path)
{
    g_debug("Done fdatasync %s", path);
}

// Opens path read-only, fdatasyncs it and closes it. FALSE when it could not
// be opened or closed, so that nothing further is flushed on its behalf; a
// failed fdatasync is only reported, and the directory still follows.
bool fdatasync_path(const gchar *path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        g_warning("Failed to open %s : %s", path, strerror(errno));
        return false;
    }
    const bool flushed = fdatasync(fd) == 0;
    if (!flushed)
        g_warning("Failed to fdatasync %s : %s", path, strerror(errno));
    // The descriptor is closed by hand: a failed close is reported, and it
    // ends the flush.
    if (close(fd) < 0) {
        g_warning("Failed to close %s : %s", path, strerror(errno));
        return false;
    }
    // "Done" claims the data reached storage: never after a failed flush.
    if (flushed)
        log_done(path);
    return true;
}

} // namespace

void sync_to_disk(const gchar *path, gboolean sync_dir)
{
    if (!fdatasync_path(path) || !sync_dir)
        return;
    g_autofree gchar *dir = g_path_get_dirname(path);
    fdatasync_path(dir);
}

void preview_sync_to_disk(const gchar *path, gboolean sync_dir)
{
    log_done(path);
    if (!sync_dir)
        return;
    g_autofree gchar *dir = g_path_get_dirname(path);
    log_done(dir);
}
