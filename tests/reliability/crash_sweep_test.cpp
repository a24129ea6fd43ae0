// A run killed at any moment must leave the target as the old file or the
// complete new one, and the next boot's run must finish the job. The run is
// stopped with SIGKILL on entering each system call that touches the target
// or its directory, every occurrence, one point per run: killing a process
// keeps what it had written in the page cache, so this shows the file system
// states a crash can leave, not what storage holds after a power cut.

#include "device.h"

#include <cstdio>
#include <sys/wait.h>

namespace {

using namespace device;

const std::string kTarget = sandbox::TARGET;

class CrashSweep : public DeviceTest, public testing::WithParamInterface<OldTarget> {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (!HasFatalFailure() && !IsSkipped())
            require_strace();
    }
};

TEST_P(CrashSweep, EveryKillLeavesOldOrNewAndTheNextRunsHeal)
{
    const Rewrite &rewrite = device::rewrite(GetParam());
    const std::vector<syscalls::Call> points =
        syscalls::calls_touching(traced_calls(rewrite), sandbox::TARGET_DIR);
    // A sweep that stops nothing proves nothing.
    ASSERT_FALSE(points.empty()) << "no system call of the run touches " << sandbox::TARGET_DIR;

    long long survived = 0, temporaries = 0;
    for (const syscalls::Call &point : points) {
        SCOPED_TRACE("killed on entering " + point.line);
        const int failures_before = failure_count();
        restore(rewrite);

        run_killed_at(point);
        const std::optional<std::string> left = read_file(kTarget);
        const std::string state = describe(left, rewrite);
        EXPECT_TRUE(state == "the new file" || state == "the old file" ||
                    (state == "absent" && !rewrite.old_target))
            << "the kill left " << state;
        for (const std::string &name : list_dir(sandbox::TARGET_DIR)) {
            if (name == "video.conf")
                continue;
            EXPECT_TRUE(
                syscalls::is_temporary_of(std::string(sandbox::TARGET_DIR) + "/" + name, kTarget))
                << "unexpected file " << name;
            temporaries++;
        }

        // The next boot: a full run, whatever the temporary file holds, then
        // one that finds nothing to do.
        const std::vector<Line> next = lines_of(run_command());
        EXPECT_EQ(warnings_of(next), std::vector<Line>{});
        EXPECT_EQ(describe(read_file(kTarget), rewrite), "the new file");
        const std::optional<FileId> healed = file_id(kTarget);
        EXPECT_EQ(lines_of(run_command()), std::vector<Line>{info(kTarget + " is in sync")});
        EXPECT_EQ(file_id(kTarget), healed) << "the run after the healing one wrote again";
        EXPECT_EQ(describe(read_file(kTarget), rewrite), "the new file");

        if (failure_count() == failures_before)
            survived++;
    }
    printf("%s target: %zu crash points tried, %lld survived, %lld temporary files left\n",
           name_of(GetParam()).c_str(), points.size(), survived, temporaries);
    add_figure("crash points tried", static_cast<long long>(points.size()));
    add_figure("crash points survived", survived);
    add_figure("temporary files left by killed runs", temporaries);
}

INSTANTIATE_TEST_SUITE_P(Targets, CrashSweep,
                         testing::Values(OldTarget::Stale, OldTarget::Absent, OldTarget::Malformed),
                         [](const testing::TestParamInfo<OldTarget> &row) {
                             return name_of(row.param);
                         });

} // namespace
