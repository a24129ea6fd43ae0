#pragma once

// What a run of the installed command left behind on the sandboxed device:
// files written outside the target's directory, and the target (and the
// file kept beside it) a rewriting run left when it was disturbed (killed,
// or its power cut), against what the undisturbed run makes of the same
// device.

#include "command_log.h"
#include "device_files.h"
#include "syscall_trace.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace device {

// The second name a run gives a target that does not load on the way to
// command_log::kKeptTarget, where it keeps it.
inline const std::string kKeptLink = command_log::kKeptTarget + ".tmp";

// What the sandbox holds written below /etc and /usr/share, other than in the
// target's directory: path -> mode, modification time and bytes.
std::map<std::string, std::string> written_outside_target_dir();

// A rewriting run: the table master over an old target that it must replace,
// and what an undisturbed run makes of it. A malformed target is kept by a
// second name (link(2)); an unreadable one, 0600 of another user with every
// run started without capabilities, is one that the kernel's
// protected_hardlinks refuses to link, and is moved to the kept name.
enum class OldTarget { Stale, Absent, Malformed, Unreadable };
std::string name_of(OldTarget old);
inline void PrintTo(OldTarget old, std::ostream *os)
{
    *os << name_of(old);
}

// Whether the old target exists and does not load, so that a run keeps it.
bool is_kept(OldTarget old);

struct Rewrite {
    OldTarget kind;
    TargetState old_target;
    uid_t old_owner = 0; // the old target's owner and group
    mode_t old_mode = 0644;
    std::vector<std::string> wrapper;     // the words every run starts with
    std::string new_target;               // what the undisturbed run wrote
    std::vector<command_log::Line> lines; // what it logged
};
// Computed once per kind of old target; checks on the way that the new file
// differs from the old one and is found in sync by the next run, and that a
// target that does not load was kept.
const Rewrite &rewrite(OldTarget old);

// A run of the rewrite's command, through its wrapper.
sandbox::Run run_rewrite_command(const Rewrite &rewrite);

// The system calls of the undisturbed run, traced (once per kind); checks
// that the traced run does the same, and that it kept the target the way
// its kind is kept.
const std::vector<syscalls::Call> &traced_calls(const Rewrite &rewrite);

// Those of them that touch the target's directory: where a sweep kills the
// run or cuts the power.
std::vector<syscalls::Call> crash_points(const Rewrite &rewrite);

// The rewrite's command, through its wrapper, killed with SIGKILL on
// entering the call at point; checks that it died there and nowhere else.
syscalls::TracedRun run_killed_at(const Rewrite &rewrite, const syscalls::Call &point);

// Puts the device back in the state the rewrite starts from.
void restore(const Rewrite &rewrite);

// What a disturbed rewrite left as the target.
enum class TargetLeft { Old, New, Absent, Other };
void PrintTo(TargetLeft left, std::ostream *os);
TargetLeft target_left(const std::optional<std::string> &bytes, const Rewrite &rewrite);

// What a disturbed rewrite left in the target's directory, judged by what a
// crash may leave there:
//   - the target: the old file or the complete new one, or none where there
//     was none;
//   - an old target that did not load is never lost: its bytes are at the
//     target or at command_log::kKeptTarget (the keep by a rename leaves no
//     target until the new one is written), which holds nothing else;
//   - besides those, only GLib's temporary files, and the keep's link to the
//     old bytes, which a run killed between its link and its rename leaves.
struct Left {
    TargetLeft target = TargetLeft::Absent;
    bool old_at_kept = false;        // kKeptTarget holds the old bytes
    long long temporaries = 0;       // GLib's temporary files, the keep's link
    std::vector<std::string> faults; // what no crash may leave, in words
};
// From the regular files of the directory, by name.
Left judge_left(const std::map<std::string, std::string> &files, const Rewrite &rewrite);
// From the target's directory as it stands, where any entry that is not a
// regular file is a fault too.
Left judge_left(const Rewrite &rewrite);

} // namespace device
