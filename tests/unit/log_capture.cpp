/*
 * Installs itself as GLib's default log handler while it lives and appends each message it is
 * handed to its own list, so that a test can compare the log as a sequence of levels and texts.
 */
#include "log_capture.h"

#include <ostream>

LogCapture::LogCapture()
{
    previous_ = g_log_set_default_handler(handler, this);
    previous_data_ = nullptr;
}

LogCapture::~LogCapture()
{
    g_log_set_default_handler(previous_, previous_data_);
}

void LogCapture::handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                         gpointer self)
{
    // The product logs without a domain; a domain here would be a fault.
    std::string text = domain ? std::string("[") + domain + "] " + message : message;
    // The mask drops GLib's recursion and fatal flag bits, so the stored level compares equal to
    // the bare level constant.
    static_cast<LogCapture *>(self)->records_.push_back(
        {static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), text});
}

void PrintTo(const LogRecord &record, std::ostream *os)
{
    const char *name = "OTHER";
    switch (record.level) {
    case G_LOG_LEVEL_WARNING:
        name = "WARNING";
        break;
    case G_LOG_LEVEL_INFO:
        name = "INFO";
        break;
    case G_LOG_LEVEL_DEBUG:
        name = "DEBUG";
        break;
    case G_LOG_LEVEL_CRITICAL:
        name = "CRITICAL";
        break;
    default:
        break;
    }
    *os << name << " \"" << record.message << "\"";
}
