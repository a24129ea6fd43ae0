#include "syslog_sink.h"

#include <syslog.h>

int syslog_priority_for_level(GLogLevelFlags log_level)
{
    if (log_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return LOG_ERR;
    if (log_level & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (log_level & G_LOG_LEVEL_DEBUG)
        return LOG_DEBUG;
    return LOG_INFO;
}

void syslog_log_handler(const gchar * /*log_domain*/, GLogLevelFlags log_level,
                        const gchar *message, gpointer /*user_data*/)
{
    // Messages carry configuration values; a '%' in one must not be taken
    // for a conversion.
    syslog(syslog_priority_for_level(log_level), "%s", message);
}
