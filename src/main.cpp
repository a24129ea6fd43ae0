// kestrune-video-sync: brings the video settings of /etc/kestrune/video.conf
// into step with the ortavel master configuration, once, at boot.

#include <syslog.h>

#include "disk_sync.h"
#include "master_conf.h"
#include "run_lock.h"
#include "sync_pass.h"
#include "syslog_sink.h"

namespace {

// The pass, then the flush when the pass wrote the file or could not tell,
// with the target's directory locked from before the load until the flush
// is done, so that runs that overlap take turns.
void sync_stage(GKeyFile *master, const gchar *target_path)
{
    g_autofree gchar *target_dir = g_path_get_dirname(target_path);
    const int lock_fd = lock_directory(target_dir);
    gboolean sync_dir; // set by the pass on every path
    if (!sync_target_conf(master, target_path, &sync_dir))
        sync_to_disk(target_path, sync_dir);
    unlock_directory(lock_fd);
}

} // namespace

int main(int argc, char **argv)
{
    // syslog() keeps using the identity until closelog(): it is freed last,
    // when main returns.
    g_autofree gchar *identity =
        (argc > 0 && argv[0] != nullptr) ? g_path_get_basename(argv[0]) : nullptr;
    if (identity)
        openlog(identity, LOG_PID, LOG_LOCAL4);
    else
        g_warning("Failed to get path basename.");

    g_log_set_default_handler(syslog_log_handler, nullptr);

    {
        g_autoptr(GKeyFile) master = load_master_conf();
        if (master)
            sync_stage(master, TARGET_PATH);
    } // master freed

    closelog();
    return 0;
}
