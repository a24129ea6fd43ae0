// A run killed at any moment must leave the target as the old file or the
// complete new one, and the next boot's run must finish the job. The run is
// stopped with SIGKILL on entering each system call that touches the target
// or its directory, every occurrence, one point per run: killing a process
// keeps what it had written in the page cache, so this shows the file system
// states a crash can leave, not what storage holds after a power cut.

#include "command_log.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "figures.h"
#include "files.h"
#include "glib_reasons.h"
#include "sandbox.h"

#include <cstdio>
#include <sys/wait.h>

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

        run_killed_at(point);
        const std::optional<std::string> left = files::read(sandbox::TARGET);
        EXPECT_TRUE(old_or_new(target_left(left, rewrite), rewrite))
            << "the kill left " << testing::PrintToString(target_left(left, rewrite)) << " ("
            << (left ? left->size() : 0) << " bytes)";
        for (const std::string &name : files::list(sandbox::TARGET_DIR)) {
            if (name == "video.conf")
                continue;
            EXPECT_TRUE(
                glib_reasons::is_temporary_of(sandbox::TARGET_DIR + "/" + name, sandbox::TARGET))
                << "unexpected file " << name;
            temporaries++;
        }

        // The next boot: a full run, whatever the temporary file holds, then
        // one that finds nothing to do.
        const std::vector<Line> next = lines_of(run_command());
        EXPECT_EQ(warnings_of(next), std::vector<Line>{});
        EXPECT_EQ(target_left(files::read(sandbox::TARGET), rewrite), TargetLeft::New);
        const std::optional<files::Stamp> healed = files::stamp_of(sandbox::TARGET);
        EXPECT_EQ(lines_of(run_command()), std::vector<Line>{kInSync});
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), healed)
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

INSTANTIATE_TEST_SUITE_P(Targets, CrashSweep,
                         testing::Values(OldTarget::Stale, OldTarget::Absent, OldTarget::Malformed),
                         [](const testing::TestParamInfo<OldTarget> &row) {
                             return name_of(row.param);
                         });

} // namespace
