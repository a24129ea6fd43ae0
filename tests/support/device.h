#pragma once

// What the tests of the installed command share (end-to-end, reliability and
// power-cut): the sandboxed device they run on, the command as installed,
// the master layers and target states they start from, what a run sent to
// syslog and what it left behind, and the main() that runs them.

#include "files.h"
#include "glib_reasons.h"
#include "sandbox.h"
#include "syscall_trace.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace device {

struct Environment {
    // The installed command, and the words that start it (an emulator for a
    // foreign architecture), if any.
    sandbox::Command command;
    int log_fd = -1;     // the sandbox's /dev/log, or -1
    std::string why;     // why there is no sandbox
    std::string figures; // where to append the figures, or empty
};
extern Environment env;

// The command's boot-time argv[0], and the identity it logs under.
inline const std::vector<std::string> kBootArgv = {"/usr/sbin/kestrune-video-sync"};
inline constexpr const char kIdentity[] = "kestrune-video-sync";

// The command's files on the device.
inline const std::string kDefaults = sandbox::DEFAULTS;
inline const std::string kOverrides = sandbox::OVERRIDES;
inline const std::string kTargetDir = sandbox::TARGET_DIR;
inline const std::string kTarget = sandbox::TARGET;

using sandbox::under_ci;

// ---------------------------------------------------------------------------
// Files of the device.

// Writes a file of the device; a failure fails the test.
void install_file(const std::string &path, const std::string &bytes);

void install_master(const std::string &defaults, const std::string &overrides);

// The target as a state to restore: absent, or the given bytes.
using TargetState = std::optional<std::string>;
void install_target(const TargetState &target);

// What the sandbox holds written below /etc and /usr/share, other than in the
// target's directory: path -> mode, modification time and bytes.
std::map<std::string, std::string> written_outside_target_dir();

// ---------------------------------------------------------------------------
// Log lines, as syslog received them.

struct Line {
    int priority;
    std::string text;
    bool operator==(const Line &o) const { return priority == o.priority && text == o.text; }
};
void PrintTo(const Line &line, std::ostream *os);

Line debug(const std::string &text);
Line info(const std::string &text);
Line warning(const std::string &text);

// The lines of the pass's verdict and of the flush.
inline const Line kInSync = info(kTarget + " is in sync");
inline const Line kWriting = info("Writing " + kTarget);
inline const Line kFileDone = debug("Done fdatasync " + kTarget);
inline const Line kDirDone = debug("Done fdatasync " + kTargetDir);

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
// Master layers and device states of the reliability and power-cut tests.

// The master of a two-channel device, from the sample values of the
// expected settings: the shipped defaults, and overrides that change a few
// values of each channel.
std::string sample_defaults();
std::string sample_overrides();

// The file a run makes from the sample defaults alone: what a device held
// before its overrides were last changed, so it differs from the full master
// in the overridden values.
const std::string &stale_target();

// The stale target with a line that does not parse in its middle.
std::string malformed(const std::string &target);

// A rewriting run: the sample master over an old target that it must replace,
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
    std::string new_target;  // what the undisturbed run wrote
    std::vector<Line> lines; // what it logged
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

// ---------------------------------------------------------------------------
// Runs.

// Runs the installed command with argv (through the wrapper's words, e.g. to
// take capabilities away, then env's runner) and checks what every run must
// give: exit status 0, and every datagram a record under identity and the
// run's PID.
sandbox::Run run_command(const std::optional<std::vector<std::string>> &argv = kBootArgv,
                         const std::string &identity = kIdentity,
                         const std::vector<std::string> &wrapper = {});

// Runs the installed command under strace, killed with SIGKILL on entering
// the call at point, and checks that it died there and nowhere else.
syscalls::TracedRun run_killed_at(const syscalls::Call &point);

// Pseudo-random bytes from a fixed seed, so a failing case can be rerun.
std::string garbage(std::size_t size, unsigned seed, bool with_nul);

// The base of every test of the installed command: a sandbox is required
// (its absence fails the test under CI and skips it elsewhere), the three
// directories start out empty and the log socket drained.
class DeviceTest : public testing::Test {
protected:
    void SetUp() override;
    // Also requires strace, in the same way.
    void require_strace();
};

// The base of the tests that trace every run: a DeviceTest that requires
// strace too.
class TracedDeviceTest : public DeviceTest {
protected:
    void SetUp() override;
};

// How many failures the running test has recorded so far: tells which cases
// of a loop passed.
int failure_count();

// Figures for the suite's report, appended to env.figures when the tests end.
void add_figure(const std::string &name, long long value);

// The main() of a suite of these tests. Takes, besides gtest's options,
// --binary=PATH, --runner=WORDS (@ARGV0@ standing for the argv[0] the
// command must see; $KVS_E2E_RUNNER, when set, overrides it) and
// --figures=FILE (by default $KVS_FIGURES). Runs the tests in a forked child
// that owns the sandbox, so that neither this process's mount namespace nor
// the host's is ever touched, and appends the figures. Returns the exit
// status; ret_child gets the child's PID, or -1 when none ran.
int run_tests_in_sandbox(int argc, char **argv, const char *program, pid_t *ret_child);

} // namespace device
