#pragma once

// What a run of the installed command left behind on the sandboxed device:
// files written outside the target's directory, and the target a rewriting
// run left when it was disturbed (killed, or its power cut), against what
// the undisturbed run makes of the same device.

#include "command_log.h"
#include "device_files.h"
#include "syscall_trace.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace device {

// What the sandbox holds written below /etc and /usr/share, other than in the
// target's directory: path -> mode, modification time and bytes.
std::map<std::string, std::string> written_outside_target_dir();

// A rewriting run: the table master over an old target that it must replace,
// and what an undisturbed run makes of it.
enum class OldTarget { Stale, Absent, Malformed };
std::string name_of(OldTarget old);
inline void PrintTo(OldTarget old, std::ostream *os)
{
    *os << name_of(old);
}

struct Rewrite {
    OldTarget kind;
    TargetState old_target;
    std::string new_target;               // what the undisturbed run wrote
    std::vector<command_log::Line> lines; // what it logged
};
// Computed once per kind of old target; checks on the way that the new file
// differs from the old one and is found in sync by the next run.
const Rewrite &rewrite(OldTarget old);

// The system calls of the undisturbed run, traced (once per kind); checks
// that the traced run does the same.
const std::vector<syscalls::Call> &traced_calls(const Rewrite &rewrite);

// Those of them that touch the target's directory: where a sweep kills the
// run or cuts the power.
std::vector<syscalls::Call> crash_points(const Rewrite &rewrite);

// Puts the device back in the state the rewrite starts from.
void restore(const Rewrite &rewrite);

// What a disturbed rewrite left as the target.
enum class TargetLeft { Old, New, Absent, Other };
void PrintTo(TargetLeft left, std::ostream *os);
TargetLeft target_left(const std::optional<std::string> &bytes, const Rewrite &rewrite);

// Whether that is what a crash may leave: the old file or the new one, or
// no file where there was none.
bool old_or_new(TargetLeft left, const Rewrite &rewrite);

} // namespace device
