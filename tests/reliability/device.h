#pragma once

// What the reliability tests share: the sandboxed device they run on, the
// command as installed, the master layers and target states they start from,
// and what a run leaves behind (its log, its files, anything written outside
// the target's directory).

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
    std::string binary;  // the installed command
    int log_fd = -1;     // the sandbox's /dev/log, or -1
    std::string why;     // why there is no sandbox
    std::string figures; // where to write the figures, or empty
};
extern Environment env;

using sandbox::under_ci;

// The command's boot-time argv[0].
inline const std::vector<std::string> kBootArgv = {"/usr/sbin/kestrune-video-sync"};

// ---------------------------------------------------------------------------
// Files. Writers fail the test on error; the bytes may hold anything.

void write_file(const std::string &path, const std::string &bytes);
using sandbox::list_dir;
using sandbox::read_file;

// What tells a replaced or edited file from one left alone.
struct FileId {
    ino_t inode = 0;
    long long mtime_ns = 0;
    bool operator==(const FileId &o) const { return inode == o.inode && mtime_ns == o.mtime_ns; }
};
std::optional<FileId> file_id(const std::string &path);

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

std::vector<Line> lines_of(const sandbox::Run &run);
std::vector<Line> warnings_of(const std::vector<Line> &lines);

// The lines up to and including the first one equal to last (all of them when
// there is none).
std::vector<Line> through(const std::vector<Line> &lines, const Line &last);

// Lines that name a temporary file of a save to path, with its random part
// masked on both sides of a comparison.
std::vector<Line> masked(std::vector<Line> lines, const std::string &path);

// ---------------------------------------------------------------------------
// Master layers and device states.

// A file of the sample master layers shipped in the repository.
std::string sample(const std::string &name);

void install_master(const std::string &defaults, const std::string &overrides);

// The target as a state to restore: absent, or the given bytes.
using TargetState = std::optional<std::string>;
void install_target(const TargetState &target);

// The master the reliability tests use: the sample layers.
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
inline void PrintTo(OldTarget old, std::ostream *os) { *os << name_of(old); }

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

// Puts the device back in the state the rewrite starts from.
void restore(const Rewrite &rewrite);

// What a target found after a crash is, for a rewrite: "absent", "the old
// file", "the new file" or "something else (N bytes)".
std::string describe(const std::optional<std::string> &bytes, const Rewrite &rewrite);

// ---------------------------------------------------------------------------
// Runs.

// Runs the installed command as at boot (optionally through runner words,
// e.g. to take capabilities away) and checks what every run must give: exit
// status 0 and every record under its name and PID.
sandbox::Run run_command(const std::vector<std::string> &runner = {});

// Runs the installed command under strace, killed with SIGKILL on entering
// the call at point, and checks that it died there and nowhere else.
syscalls::TracedRun run_killed_at(const syscalls::Call &point);

// Pseudo-random bytes from a fixed seed, so a failing case can be rerun.
std::string garbage(std::size_t size, unsigned seed, bool with_nul);

// The base of every reliability test: a sandbox is required (its absence
// fails the test under CI and skips it elsewhere), the three directories start
// out empty and the log socket drained.
class DeviceTest : public testing::Test {
protected:
    void SetUp() override;
    // Also requires strace, in the same way.
    void require_strace();
};

// How many failures the running test has recorded so far: tells which cases
// of a loop passed.
int failure_count();

// Figures for the suite's report, written when the tests end.
void add_figure(const std::string &name, long long value);
void write_figures();

// The main() of a suite of these tests: takes --binary=PATH and
// --figures=FILE (besides gtest's options), then runs the tests in a forked
// child that owns the sandbox, so that neither this process's mount
// namespace nor the host's is ever touched, and writes the figures. Returns
// the exit status; ret_child gets the child's PID, or -1 when none ran.
int run_tests_in_sandbox(int argc, char **argv, const char *program, pid_t *ret_child);

} // namespace device
