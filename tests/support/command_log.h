#pragma once

// What the installed command sends to syslog, as every test of it and the
// benchmark read it: its records as lines (priority with facility, text),
// the lines of its verdicts and flushes, and what a run that writes
// video.conf from nothing logs. Free of any test framework.

#include "master_text.h"
#include "sandbox.h"

#include <ostream>
#include <string>
#include <vector>

namespace command_log {

// The identity the command logs under, whatever its argv[0] at boot.
inline constexpr const char kIdentity[] = "kestrune-video-sync";

struct Line {
    int priority; // facility | severity
    std::string text;
    bool operator==(const Line &o) const { return priority == o.priority && text == o.text; }
    bool operator!=(const Line &o) const { return !(*this == o); }
};
void PrintTo(const Line &line, std::ostream *os);

Line debug(const std::string &text);
Line info(const std::string &text);
Line warning(const std::string &text);

// The lines of the pass's verdict and of the flush.
inline const Line kInSync = info(sandbox::TARGET + " is in sync");
inline const Line kWriting = info("Writing " + sandbox::TARGET);
inline const Line kFileDone = debug("Done fdatasync " + sandbox::TARGET);
inline const Line kDirDone = debug("Done fdatasync " + sandbox::TARGET_DIR);

// A target that exists and does not load: kept at kept_path(target) before
// it is replaced. The texts for a target at any path (the unit tests' temporary
// files), and the lines for the device's target: the warning with GLib's
// reason, the keep, and a keep that failed with the C library's reason.
std::string kept_path(const std::string &target);
std::string load_failed_text(const std::string &target, const std::string &reason);
std::string kept_text(const std::string &target);
std::string keep_failed_text(const std::string &target, const std::string &reason);

inline const std::string kKeptTarget = kept_path(sandbox::TARGET);
Line load_failed(const std::string &reason);
inline const Line kKept = info(kept_text(sandbox::TARGET));
Line keep_failed(const std::string &reason);

std::vector<Line> lines_of(const std::vector<sandbox::SyslogRecord> &records);
std::vector<Line> lines_of(const sandbox::Run &run);
std::vector<Line> warnings_of(const std::vector<Line> &lines);
bool contains(const std::vector<Line> &lines, const Line &line);

// The lines up to and including the first one equal to last (all of them when
// there is none).
std::vector<Line> lines_up_to(const std::vector<Line> &lines, const Line &last);

// The lines with the temporary file of a save to path masked (see
// glib_reasons::mask_temporary), for comparing with an expectation masked
// the same way.
std::vector<Line> masked(std::vector<Line> lines, const std::string &path);

// ---------------------------------------------------------------------------
// A run that creates every setting: video.conf absent, or empty of them.

// The message of one setting created with the master's value.
std::string initializing(const ExpectedSetting &setting, const std::string &value);

// The messages of every setting of the master's channel groups, channel by
// channel in table order; and of the common settings before them.
std::vector<std::string> initialising_channel_messages(const master_text::Master &master);
std::vector<std::string> initialising_messages(const master_text::Master &master);

// As syslog receives them: debug lines.
std::vector<Line> initialising_channel_lines(const master_text::Master &master);
std::vector<Line> initialising_lines(const master_text::Master &master);

// Everything a run logs that writes video.conf from nothing: every setting
// initialised, the write, the file's flush and the directory's.
std::vector<Line> fresh_run_lines(const master_text::Master &master);

} // namespace command_log
