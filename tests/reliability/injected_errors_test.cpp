// Single system calls of a rewriting run made to fail, with strace, on the
// unchanged binary: each failure must end in its exact warning, what follows
// it must still happen in order, the run exits 0, a target the run could not
// replace stays exactly as it was, and a target that did not load is either
// kept at video.conf.old, the very file, or not replaced at all, or, moved
// there and then not replaced, put back.

#include "command_log.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "figures.h"
#include "files.h"
#include "glib_reasons.h"
#include "record_lists.h"
#include "sandbox.h"
#include "syscall_trace.h"

#include <algorithm>
#include <sys/wait.h>

namespace {

using namespace command_log;
using namespace device;

// Which call of the undisturbed run to fail: the first or the last call of a
// name that works on the file, on its directory, on a save's temporary file,
// or on the names a target that did not load is kept by.
enum class On { File, Directory, Temporary, Kept };
enum class Which { First, Last };
struct FailedCall {
    const char *name;
    On on;
    Which which;
};

// The new target; the old one left exactly as it was; or the old one moved
// to the kept name and back, so that it is at the target and no kept file
// is left.
enum class Afterwards { Replaced, Intact, Restored };

// Where the run's lines leave the undisturbed run's: after its "Writing", in
// place of its keep's line, "Kept", or before its first line (the rest of
// the run is then the undisturbed one).
enum class From { Writing, Keep, Start };

struct Fault {
    const char *name;
    OldTarget old;
    FailedCall call;
    const char *errno_name;
    int error;
    From from;
    std::vector<Line> after; // the lines from there on
    Afterwards file;         // the new target, or the old one left exactly as it was
};

void PrintTo(const Fault &row, std::ostream *os)
{
    *os << row.name;
}

std::string failed(const char *what, const std::string &path, int error)
{
    return std::string("Failed to ") + what + " " + path + " : " + glib_reasons::system(error);
}

// Stands for the save's warning, whose reason is GLib's (see is_save_warning).
const Line kSaveFailed = warning("Failed to save file " + sandbox::TARGET + " : ...");

const Line kRestored = info("Restored " + sandbox::TARGET + " from " + kKeptTarget);

Line lock_failed(int error)
{
    return warning("Failed to lock " + sandbox::TARGET_DIR + ": " + glib_reasons::system(error));
}

// clang-format off
const Fault kFaults[] = {
    // A failed fdatasync is never followed by "Done" for that path; the
    // directory is still flushed after a good close of the file.
    {"file_fdatasync_fails",                       OldTarget::Stale,
     {"fdatasync", On::File,      Which::First},  "EIO",    EIO,    From::Writing,
     {warning(failed("fdatasync", sandbox::TARGET, EIO))},                      Afterwards::Replaced},
    {"file_fdatasync_fails_directory_asked",       OldTarget::Absent,
     {"fdatasync", On::File,      Which::First},  "EIO",    EIO,    From::Writing,
     {warning(failed("fdatasync", sandbox::TARGET, EIO)), kDirDone},            Afterwards::Replaced},
    {"file_fdatasync_fails_over_malformed_target", OldTarget::Malformed,
     {"fdatasync", On::File,      Which::First},  "ENOSPC", ENOSPC, From::Writing,
     {warning(failed("fdatasync", sandbox::TARGET, ENOSPC)), kDirDone},         Afterwards::Replaced},
    {"directory_fdatasync_fails",                  OldTarget::Absent,
     {"fdatasync", On::Directory, Which::Last},   "EIO",    EIO,    From::Writing,
     {kFileDone, warning(failed("fdatasync", sandbox::TARGET_DIR, EIO))},        Afterwards::Replaced},
    {"file_close_fails",                           OldTarget::Malformed,
     {"close",     On::File,      Which::Last},   "EIO",    EIO,    From::Writing,
     {warning(failed("close", sandbox::TARGET, EIO))},                          Afterwards::Replaced},
    {"directory_cannot_be_opened",                 OldTarget::Absent,
     {"openat",    On::Directory, Which::Last},   "EACCES", EACCES, From::Writing,
     {kFileDone, warning(failed("open", sandbox::TARGET_DIR, EACCES))},          Afterwards::Replaced},
    {"temporary_file_cannot_be_written",           OldTarget::Stale,
     {"write",     On::Temporary, Which::First},  "ENOSPC", ENOSPC, From::Writing,
     {kSaveFailed, kFileDone},                                          Afterwards::Intact},
    {"temporary_file_cannot_be_renamed",           OldTarget::Stale,
     {"rename",    On::Temporary, Which::First},  "EACCES", EACCES, From::Writing,
     {kSaveFailed, kFileDone},                                          Afterwards::Intact},
    {"save_fails_over_malformed_target",           OldTarget::Malformed,
     {"rename",    On::Temporary, Which::First},  "EACCES", EACCES, From::Writing,
     {kSaveFailed, kFileDone, kDirDone},                                Afterwards::Intact},
    // A target that cannot be kept is not replaced either, and the flush
    // that follows a failed save still runs; no link of the keep stays.
    {"keep_cannot_link",                           OldTarget::Malformed,
     {"link",      On::File,      Which::First},  "EIO",    EIO,    From::Keep,
     {keep_failed(glib_reasons::system(EIO)), kFileDone, kDirDone},      Afterwards::Intact},
    {"keep_cannot_rename",                         OldTarget::Malformed,
     {"rename",    On::Kept,      Which::First},  "EPERM",  EPERM,  From::Keep,
     {keep_failed(glib_reasons::system(EPERM)), kFileDone, kDirDone},    Afterwards::Intact},
    // A link the kernel refuses: the target itself is moved to the kept name,
    // and the run goes on as if linked.
    {"keep_link_refused",                          OldTarget::Malformed,
     {"link",      On::File,      Which::First},  "EPERM",  EPERM,  From::Writing,
     {kFileDone, kDirDone},                                             Afterwards::Replaced},
    // A target moved to the kept name (it could not be linked) is put back
    // when the new file cannot be written. The unit's root cannot open it
    // for the flush then, as it could not read it before.
    {"save_fails_after_move",                      OldTarget::Unreadable,
     {"write",     On::Temporary, Which::First},  "ENOSPC", ENOSPC, From::Writing,
     {kSaveFailed, kRestored, warning(failed("open", sandbox::TARGET, EACCES))},
                                                                        Afterwards::Restored},
    {"save_cannot_rename_after_move",              OldTarget::Unreadable,
     {"rename",    On::Temporary, Which::First},  "EIO",    EIO,    From::Writing,
     {kSaveFailed, kRestored, warning(failed("open", sandbox::TARGET, EACCES))},
                                                                        Afterwards::Restored},
    // A lock the kernel refuses is reported, and the run goes on without.
    {"lock_refused",                               OldTarget::Stale,
     {"flock",     On::Directory, Which::First},  "EPERM",  EPERM,  From::Start,
     {lock_failed(EPERM)},                                              Afterwards::Replaced},
    {"lock_refused_over_malformed_target",         OldTarget::Malformed,
     {"flock",     On::Directory, Which::First},  "ENOLCK", ENOLCK, From::Start,
     {lock_failed(ENOLCK)},                                             Afterwards::Replaced},
};
// clang-format on

// The save's warning carries GLib's own reason, which names the temporary
// file and ends with the system error.
bool is_save_warning(const Line &line, int error)
{
    const std::string head = "Failed to save file " + sandbox::TARGET + " : ";
    const std::string tail = ": " + glib_reasons::system(error);
    const std::string &text = line.text;
    return line.priority == warning("").priority && text.rfind(head, 0) == 0 &&
           text.size() > head.size() + tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
           text.find(sandbox::TARGET + ".XXXXXX") != std::string::npos;
}

// The run's lines against the expected ones, kSaveFailed standing for a
// save's warning with that error.
testing::AssertionResult same_lines(const char *got_text, const char *expected_text, const char *,
                                    const std::vector<Line> &got, const std::vector<Line> &expected,
                                    int save_error)
{
    return record_lists::same_by(
        got_text, expected_text, got, expected, [save_error](const Line &line, const Line &wanted) {
            return wanted == kSaveFailed ? is_save_warning(line, save_error) : line == wanted;
        });
}

const syscalls::Call *pick(const std::vector<syscalls::Call> &calls, const FailedCall &wanted)
{
    const auto names = [&](const std::string &path) {
        switch (wanted.on) {
        case On::File:
            return path == sandbox::TARGET;
        case On::Directory:
            return path == sandbox::TARGET_DIR;
        case On::Temporary:
            return glib_reasons::is_temporary_of(path, sandbox::TARGET);
        case On::Kept:
            return path == kKeptTarget || path == kKeptLink;
        }
        return false;
    };
    const syscalls::Call *picked = nullptr;
    for (const syscalls::Call &call : calls) {
        if (call.name != wanted.name || std::none_of(call.paths.begin(), call.paths.end(), names))
            continue;
        picked = &call;
        if (wanted.which == Which::First)
            break;
    }
    return picked;
}

class InjectedError : public TracedDeviceTest, public testing::WithParamInterface<Fault> {};

TEST_P(InjectedError, WarnsGoesOnAndKeepsTheTargetWhole)
{
    const Fault &row = GetParam();
    const Rewrite &rewrite = device::rewrite(row.old);
    const syscalls::Call *point = pick(traced_calls(rewrite), row.call);
    ASSERT_NE(point, nullptr) << "the run makes no such call";
    SCOPED_TRACE("failing " + point->line);

    restore(rewrite);
    const std::optional<files::Stamp> old_stamp = files::stamp_of(sandbox::TARGET);
    const syscalls::TracedRun traced =
        syscalls::run_traced(env.command.binary, {"-e", syscalls::fail_at(*point, row.errno_name)},
                             env.log_fd, rewrite.wrapper);
    ASSERT_TRUE(syscalls::landed_fault(traced, *point, sandbox::TARGET))
        << "the failure was not injected";
    figures::add("errors injected", 1);
    EXPECT_TRUE(WIFEXITED(traced.run.wait_status) && WEXITSTATUS(traced.run.wait_status) == 0)
        << "wait status " << traced.run.wait_status;

    // Everything up to "Writing", or up to the keep, is as in an undisturbed
    // run; then the row's lines, and nothing else. Or the row's lines, then
    // the whole undisturbed run.
    const std::vector<Line> got = masked(lines_of(traced.run), sandbox::TARGET);
    std::vector<Line> expected;
    if (row.from == From::Start) {
        expected = masked(rewrite.lines, sandbox::TARGET);
    } else if (row.from == From::Writing) {
        expected = lines_up_to(rewrite.lines, kWriting);
    } else {
        ASSERT_TRUE(contains(rewrite.lines, kKept)) << "the undisturbed run keeps nothing";
        expected = lines_up_to(rewrite.lines, kKept);
        expected.pop_back();
    }
    expected.insert(row.from == From::Start ? expected.begin() : expected.end(), row.after.begin(),
                    row.after.end());
    ASSERT_PRED_FORMAT3(same_lines, got, expected, row.error);

    if (row.file == Afterwards::Replaced) {
        EXPECT_EQ(files::read(sandbox::TARGET), rewrite.new_target);
    } else if (row.file == Afterwards::Restored) {
        EXPECT_EQ(files::read(sandbox::TARGET), rewrite.old_target) << "the old target is not back";
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), old_stamp) << "not the old target's own file";
        EXPECT_EQ(files::list(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf"});
        return;
    } else {
        EXPECT_EQ(files::read(sandbox::TARGET), rewrite.old_target) << "the old target was changed";
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), old_stamp) << "the old target was replaced";
    }
    // The kept file is the old target's own, whatever became of the target.
    std::vector<std::string> names = {"video.conf"};
    if (contains(expected, kKept)) {
        names.push_back("video.conf.old");
        EXPECT_EQ(files::read(kKeptTarget), rewrite.old_target);
        EXPECT_EQ(files::stamp_of(kKeptTarget), old_stamp) << "not the old target's own file";
    }
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), names)
        << "a failed save left its temporary file, or a failed keep its link";
}

// The save of a target moved to its kept name fails, and so does putting it
// back: the warning says so, and the old file stays at the kept name, the
// only file left, where the flush cannot find a target.
TEST_F(InjectedError, RestoreThatFailsLeavesTheOldFileKept)
{
    const Rewrite &rewrite = device::rewrite(OldTarget::Unreadable);
    const std::vector<syscalls::Call> &calls = traced_calls(rewrite);
    const syscalls::Call *write = pick(calls, {"write", On::Temporary, Which::First});
    const syscalls::Call *move = pick(calls, {"rename", On::Kept, Which::First});
    ASSERT_NE(write, nullptr);
    ASSERT_NE(move, nullptr);
    // The write fails before the save's own rename: the next call of that
    // name is the one that puts the target back.
    syscalls::Call restore_call = *move;
    restore_call.occurrence++;

    restore(rewrite);
    const std::optional<files::Stamp> old_stamp = files::stamp_of(sandbox::TARGET);
    const syscalls::TracedRun traced = syscalls::run_traced(
        env.command.binary,
        {"-e", syscalls::fail_at(*write, "ENOSPC"), "-e", syscalls::fail_at(restore_call, "EIO")},
        env.log_fd, rewrite.wrapper);
    ASSERT_TRUE(syscalls::landed_fault(traced, *write, sandbox::TARGET));
    EXPECT_TRUE(WIFEXITED(traced.run.wait_status) && WEXITSTATUS(traced.run.wait_status) == 0);

    std::vector<Line> expected = lines_up_to(rewrite.lines, kWriting);
    expected.push_back(kSaveFailed);
    expected.push_back(warning("Failed to restore " + sandbox::TARGET + " from " + kKeptTarget +
                               ": " + glib_reasons::system(EIO)));
    expected.push_back(warning(failed("open", sandbox::TARGET, ENOENT)));
    const std::vector<Line> got = masked(lines_of(traced.run), sandbox::TARGET);
    ASSERT_PRED_FORMAT3(same_lines, got, expected, ENOSPC);
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf.old"});
    EXPECT_EQ(files::read(kKeptTarget), rewrite.old_target);
    EXPECT_EQ(files::stamp_of(kKeptTarget), old_stamp);
}

INSTANTIATE_TEST_SUITE_P(Calls, InjectedError, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
