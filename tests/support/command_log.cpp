/*
 * Builds the syslog lines a run is expected to send, and brings the received records into the same
 * form, so that both sides compare by priority and whole text. The text builders take any target
 * path, and the line builders on top of them fix it to the device's target. A fresh run's
 * expectation grows in layers: one message per setting, the channel groups, the common settings
 * before them, the debug priority, and last the write and its flushes. Order is kept throughout.
 */
#include "command_log.h"

#include "glib_reasons.h"

#include <algorithm>
#include <syslog.h>

namespace command_log {

// Shortens only what a failure prints: a text of 5000 bytes shows its first 200 and then "...
// (5000 bytes)". Comparisons still use the full text.
void PrintTo(const Line &line, std::ostream *os)
{
    std::string text = line.text;
    if (text.size() > 200)
        text = text.substr(0, 200) + "... (" + std::to_string(line.text.size()) + " bytes)";
    *os << "<" << line.priority << "> \"" << text << "\"";
}

Line debug(const std::string &text)
{
    return {LOG_LOCAL4 | LOG_DEBUG, text};
}
Line info(const std::string &text)
{
    return {LOG_LOCAL4 | LOG_INFO, text};
}
Line warning(const std::string &text)
{
    return {LOG_LOCAL4 | LOG_WARNING, text};
}

// Appends to the whole name, so video.conf becomes video.conf.old in the same directory.
std::string kept_path(const std::string &target)
{
    return target + ".old";
}

std::string load_failed_text(const std::string &target, const std::string &reason)
{
    return "Failed to load " + target + ": " + reason;
}

std::string kept_text(const std::string &target)
{
    return "Kept " + target + " as " + kept_path(target);
}

std::string keep_failed_text(const std::string &target, const std::string &reason)
{
    return "Failed to keep " + target + " as " + kept_path(target) + ": " + reason;
}

Line load_failed(const std::string &reason)
{
    return warning(load_failed_text(sandbox::TARGET, reason));
}

Line keep_failed(const std::string &reason)
{
    return warning(keep_failed_text(sandbox::TARGET, reason));
}

std::vector<Line> lines_of(const std::vector<sandbox::SyslogRecord> &records)
{
    std::vector<Line> out;
    for (const sandbox::SyslogRecord &record : records)
        out.push_back({record.priority, record.text});
    return out;
}

std::vector<Line> lines_of(const sandbox::Run &run)
{
    return lines_of(run.records);
}

// The mask strips the facility, and a lower severity number is more serious. A warning is 164, and
// 164 & 7 = 4 stays, as would an error with 3; an info line is 166, and its 6 is dropped.
std::vector<Line> warnings_of(const std::vector<Line> &lines)
{
    std::vector<Line> out;
    for (const Line &line : lines)
        if ((line.priority & LOG_PRIMASK) <= LOG_WARNING)
            out.push_back(line);
    return out;
}

bool contains(const std::vector<Line> &lines, const Line &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<Line> lines_up_to(const std::vector<Line> &lines, const Line &last)
{
    const auto end = std::find(lines.begin(), lines.end(), last);
    // The range end is exclusive, so one more step takes in the match: with B as last, A B C gives
    // A B. Without a match there is no element to step over, and end() must not be advanced.
    return std::vector<Line>(lines.begin(), end == lines.end() ? end : end + 1);
}

std::vector<Line> masked(std::vector<Line> lines, const std::string &path)
{
    // The lines came in by value, so the caller's own stay unmasked.
    for (Line &line : lines)
        line.text = glib_reasons::mask_temporary(line.text, path);
    return lines;
}

std::string initializing(const ExpectedSetting &setting, const std::string &value)
{
    return "Initializing '" + std::string(setting.master_key) + "' to " + value;
}

std::vector<std::string> initialising_channel_messages(const master_text::Master &master)
{
    std::vector<std::string> messages;
    for (int index = 0; index < master.channels; index++)
        for (const ExpectedSetting &s : expected_channel_settings)
            messages.push_back(initializing(s, master.value(s, index)));
    return messages;
}

std::vector<std::string> initialising_messages(const master_text::Master &master)
{
    std::vector<std::string> messages;
    // The common settings belong to no channel and pass -1, which lies outside the channel indices
    // counted from 0.
    for (const ExpectedSetting &s : expected_common_settings)
        messages.push_back(initializing(s, master.value(s, -1)));
    const std::vector<std::string> channels = initialising_channel_messages(master);
    messages.insert(messages.end(), channels.begin(), channels.end());
    return messages;
}

namespace {

std::vector<Line> debug_lines(const std::vector<std::string> &messages)
{
    std::vector<Line> lines;
    for (const std::string &message : messages)
        lines.push_back(debug(message));
    return lines;
}

} // namespace

std::vector<Line> initialising_channel_lines(const master_text::Master &master)
{
    return debug_lines(initialising_channel_messages(master));
}

std::vector<Line> initialising_lines(const master_text::Master &master)
{
    return debug_lines(initialising_messages(master));
}

std::vector<Line> fresh_run_lines(const master_text::Master &master)
{
    // The order is part of the expectation: the file's flush is logged before the directory's.
    std::vector<Line> lines = initialising_lines(master);
    lines.insert(lines.end(), {kWriting, kFileDone, kDirDone});
    return lines;
}

} // namespace command_log
