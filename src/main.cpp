// kestrune-video-sync: brings the video settings of /etc/kestrune/video.conf
// into step with the ortavel master configuration, once, at boot.

#include <syslog.h>

#include "disk_sync.h"
#include "master_conf.h"
#include "sync_pass.h"
#include "syslog_sink.h"

namespace {

// The pass, then the flush when the pass wrote the file or could not tell.
void sync_stage(GKeyFile *master)
{
    gboolean sync_dir; // set by the pass on every path
    if (!sync_target_conf(master, TARGET_PATH, &sync_dir))
        sync_to_disk(TARGET_PATH, sync_dir);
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
            sync_stage(master);
    } // master freed

    closelog();
    return 0;
}
