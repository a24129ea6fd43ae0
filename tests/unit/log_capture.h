/*
 * Lets a test compare what was logged with what it expected: the capture collects records in order
 * of arrival, and the inline builders make the expected ones.
 */
#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

struct LogRecord {
    GLogLevelFlags level;
    std::string message;

    bool operator==(const LogRecord &other) const
    {
        return level == other.level && message == other.message;
    }
};

// Records every message that reaches GLib's default handler while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // GLib holds this object's address as the handler's data, and a copy's destructor would put
    // the previous handler back too early.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogRecord> &records() const { return records_; }
    void clear() { records_.clear(); }

private:
    static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                        gpointer self);

    std::vector<LogRecord> records_;
    GLogFunc previous_;
    gpointer previous_data_;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failed comparison as
// level and text.
void PrintTo(const LogRecord &record, std::ostream *os);

inline LogRecord warning_record(std::string message)
{
    return {G_LOG_LEVEL_WARNING, std::move(message)};
}
inline LogRecord info_record(std::string message)
{
    return {G_LOG_LEVEL_INFO, std::move(message)};
}
inline LogRecord debug_record(std::string message)
{
    return {G_LOG_LEVEL_DEBUG, std::move(message)};
}
