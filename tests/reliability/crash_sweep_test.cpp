// A run killed at any moment must leave the old bytes at the target, or at
// video.conf.old where a target that did not load is kept, or the complete
// new file at the target; a target that did not load is never lost, not even
// once the new file is in place. The next boot's run must finish the job. The
// run is stopped with SIGKILL on entering each system call that touches the
// target or its directory, every occurrence, one point per run: killing a
// process keeps what it had written in the page cache, so this shows the file
// system states a crash can leave, not what storage holds after a power cut.

#include "command_log.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "figures.h"
#include "files.h"
#include "glib_reasons.h"
#include "record_lists.h"
#include "sandbox.h"

#include <algorithm>
#include <cstdio>

namespace {

using namespace command_log;
using namespace device;

class CrashSweep : public TracedDeviceTest, public testing::WithParamInterface<OldTarget> {};

TEST_P(CrashSweep, EveryKillLeavesOldOrNewAndTheNextRunsHeal)
{
    const Rewrite &rewrite = device::rewrite(GetParam());
    const std::vector<syscalls::Call> points = crash_points(rewrite);
    // A sweep that stops nothing proves nothing.
    ASSERT_FALSE(points.empty()) << "no system call of the run touches " << sandbox::TARGET_DIR;

    long long survived = 0, temporaries = 0;
    for (const syscalls::Call &point : points) {
        SCOPED_TRACE("killed on entering " + point.line);
        const int failures_before = failure_count();
        restore(rewrite);

        run_killed_at(rewrite, point);
        const Left left = judge_left(rewrite);
        EXPECT_EQ(left.faults, std::vector<std::string>{});
        temporaries += left.temporaries;

        // The next boot: a full run, whatever the temporary files hold, then
        // one that finds nothing to do. A target still the old one is
        // rewritten as by the undisturbed run, a leftover link of the keep
        // not standing in its way; one that is gone, as on a first boot.
        const std::vector<Line> next = lines_of(run_rewrite_command(rewrite));
        if (left.target == TargetLeft::Old)
            EXPECT_PRED_FORMAT2(record_lists::same, next, rewrite.lines) << "the next run";
        else
            EXPECT_PRED_FORMAT2(record_lists::same, warnings_of(next), std::vector<Line>{})
                << "the next run";
        const Left healed = judge_left(rewrite);
        EXPECT_EQ(healed.target, TargetLeft::New);
        EXPECT_EQ(healed.faults, std::vector<std::string>{});
        EXPECT_EQ(healed.old_at_kept, is_kept(rewrite.kind)) << "after the next run";
        EXPECT_FALSE(files::exists(kKeptLink)) << "the next run left the keep's link";
        const std::optional<files::Stamp> stamp = files::stamp_of(sandbox::TARGET);
        EXPECT_PRED_FORMAT2(record_lists::same, lines_of(run_rewrite_command(rewrite)),
                            std::vector<Line>{kInSync});
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), stamp)
            << "the run after the healing one wrote again";
        EXPECT_EQ(target_left(files::read(sandbox::TARGET), rewrite), TargetLeft::New);

        if (failure_count() == failures_before)
            survived++;
    }
    printf("%s target: %zu crash points tried, %lld survived, %lld temporary files left\n",
           name_of(GetParam()).c_str(), points.size(), survived, temporaries);
    figures::add("crash points tried", static_cast<long long>(points.size()));
    figures::add("crash points survived", survived);
    figures::add("temporary files left by killed runs", temporaries);
}

// The rename route's save made to fail, so that the run puts the target
// back: killed on entering each call of that run that touches the target's
// directory, it still never loses the old file, which is at the target or
// at the kept name, and the next run heals as after any other kill.
TEST_F(CrashSweep, MovedTargetWhoseSaveFailsIsNeverLost)
{
    const Rewrite &rewrite = device::rewrite(OldTarget::Unreadable);
    const std::vector<syscalls::Call> &calls = traced_calls(rewrite);
    const auto write = std::find_if(calls.begin(), calls.end(), [](const syscalls::Call &call) {
        return call.name == "write" &&
               std::any_of(call.paths.begin(), call.paths.end(), [](const std::string &path) {
                   return glib_reasons::is_temporary_of(path, sandbox::TARGET);
               });
    });
    ASSERT_NE(write, calls.end()) << "the run writes no temporary file";
    const std::vector<std::string> fail = {"-e", syscalls::fail_at(*write, "ENOSPC")};

    restore(rewrite);
    const syscalls::TracedRun failing =
        syscalls::run_traced(env.command.binary, fail, env.log_fd, rewrite.wrapper);
    ASSERT_TRUE(contains(lines_of(failing.run),
                         info("Restored " + sandbox::TARGET + " from " + kKeptTarget)))
        << "the failing run did not put the target back";
    std::vector<syscalls::Call> points;
    // strace takes one injection a call name: the write that fails is not
    // also a point to kill at (the sweep above kills there).
    for (const syscalls::Call &call : syscalls::calls_touching(failing.calls, sandbox::TARGET_DIR))
        if (call.name != write->name)
            points.push_back(call);
    ASSERT_FALSE(points.empty());

    for (const syscalls::Call &point : points) {
        SCOPED_TRACE("killed on entering " + point.line);
        restore(rewrite);
        std::vector<std::string> options = fail;
        options.insert(options.end(), {"-e", syscalls::kill_at(point)});
        const syscalls::TracedRun killed =
            syscalls::run_traced(env.command.binary, options, env.log_fd, rewrite.wrapper);
        EXPECT_TRUE(syscalls::landed_kill(killed, point, sandbox::TARGET))
            << "the run did not stop at that call";
        const Left left = judge_left(rewrite);
        EXPECT_EQ(left.faults, std::vector<std::string>{});
        EXPECT_NE(left.target, TargetLeft::New) << "the save was to fail";

        run_rewrite_command(rewrite);
        const Left healed = judge_left(rewrite);
        EXPECT_EQ(healed.target, TargetLeft::New);
        EXPECT_EQ(healed.faults, std::vector<std::string>{});
        EXPECT_TRUE(healed.old_at_kept) << "after the next run";
    }
    figures::add("crash points tried", static_cast<long long>(points.size()));
}

INSTANTIATE_TEST_SUITE_P(Targets, CrashSweep,
                         testing::Values(OldTarget::Stale, OldTarget::Absent, OldTarget::Malformed,
                                         OldTarget::Unreadable),
                         [](const testing::TestParamInfo<OldTarget> &row) {
                             return name_of(row.param);
                         });

} // namespace
