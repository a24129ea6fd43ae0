// kestrune-video-sync: brings the video settings of /etc/kestrune/video.conf
// into step with the ortavel master configuration, once, at boot.

#include <syslog.h>

#include "disk_sync.h"
#include "master_conf.h"
#include "sync_pass.h"
#include "syslog_sink.h"

int main(int argc, char **argv)
{
    // The identity must outlive every syslog() call: it is freed only after
    // closelog().
    gchar *identity = (argc > 0 && argv[0] != nullptr) ? g_path_get_basename(argv[0]) : nullptr;
    if (identity)
        openlog(identity, LOG_PID, LOG_LOCAL4);
    else
        g_warning("Failed to get path basename.");

    g_log_set_default_handler(syslog_log_handler, nullptr);

    GKeyFile *master = load_master_conf();
    if (master) {
        gboolean sync_dir;
        if (!sync_target_conf(master, TARGET_PATH, &sync_dir))
            sync_to_disk(TARGET_PATH, sync_dir);
        g_key_file_free(master);
    }

    closelog();
    g_free(identity);
    return 0;
}
