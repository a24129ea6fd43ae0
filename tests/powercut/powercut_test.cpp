// A power cut keeps only what reached storage: unlike a killed process, whose
// writes the page cache still holds, it loses everything the file system had
// not committed. The command's flush is there for that moment. Here the
// target's directory is an ext4 file system of its own, and a cut is a copy of
// its image taken at an instant, replayed by e2fsck and read back:
//   - after a run that finished and logged its flush, the copy holds the new
//     target, and a target that did not load kept at video.conf.old;
//   - after a run killed on entering any of its calls on the target or its
//     directory, the copy holds the old bytes at the target or, for a target
//     that did not load, at video.conf.old, or the complete new target (an
//     absent target may stay absent); and the next boot's run, on the copy,
//     heals it.
// For a target that exists, GLib's save already syncs the new file and the
// directory before it returns; for an absent one, or one that the keep moved
// away, only the command's own flush makes the new file durable.

#include "command_log.h"
#include "descriptor.h"
#include "device_files.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "disk.h"
#include "figures.h"
#include "files.h"
#include "glib_reasons.h"
#include "record_lists.h"
#include "sandbox.h"
#include "syscall_trace.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace command_log;
using namespace device;

const std::string kName = "video.conf"; // the target, in its file system's root

class PowerCut : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        const std::string why = disk::loop_unavailable();
        if (why.empty())
            return;
        if (sandbox::under_ci())
            FAIL() << "no loop device under CI: " << why;
        GTEST_SKIP() << "no loop device can be made here: " << why;
    }

    // The master installed, and /etc/kestrune on storage that holds the old
    // target, all of it committed: the device as a cut run found it.
    void make_device(const std::map<std::string, disk::File> &files)
    {
        sandbox::reset();
        install_master(table_defaults(), table_overrides());
        std::string why;
        ASSERT_TRUE(storage_.format(files, &why)) << why;
    }
    void make_device(const Rewrite &rewrite)
    {
        std::map<std::string, disk::File> files;
        if (rewrite.old_target)
            files[kName] = {*rewrite.old_target, rewrite.old_owner, rewrite.old_mode};
        make_device(files);
    }

    void power_on()
    {
        std::string why;
        ASSERT_TRUE(storage_.power_on(&why)) << why;
    }

    disk::Cut power_cut()
    {
        disk::Cut cut;
        std::string why;
        EXPECT_TRUE(storage_.power_cut(&cut, &why)) << why;
        return cut;
    }

    disk::Storage storage_{sandbox::TARGET_DIR};
};

// What the other tests rest on: here, a file written and closed survives a
// cut only once it was flushed. Were anything else to commit it (the
// journal's timer, writeback), a missing flush could never show.
TEST_F(PowerCut, OnlyAFlushedFileSurvives)
{
    make_device(std::map<std::string, disk::File>{});
    const std::string probe = sandbox::TARGET_DIR + "/probe";
    const std::string bytes = "written and closed\n";
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "flushed" : "not flushed");
        power_on();
        if (HasFatalFailure())
            return;
        install_file(probe, bytes);
        if (flushed) {
            // As the command flushes the target.
            g_auto(FileDescriptor) fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fdatasync(fd), 0);
        }
        EXPECT_EQ(power_cut().file("probe"), flushed ? std::optional(bytes) : std::nullopt);
    }
}

// The old targets for which a cut tells something: one that the save
// replaces, none at all, and the two that do not load and are kept, by a
// link and by a rename.
const OldTarget kOldTargets[] = {OldTarget::Stale, OldTarget::Absent, OldTarget::Malformed,
                                 OldTarget::Unreadable};

class PowerCutOf : public PowerCut, public testing::WithParamInterface<OldTarget> {};

TEST_P(PowerCutOf, AfterAFinishedRunLeavesTheNewTarget)
{
    const Rewrite &rewrite = device::rewrite(GetParam());
    make_device(rewrite);
    power_on();
    if (HasFatalFailure())
        return;
    const int failures_before = failure_count();

    const std::vector<Line> lines = lines_of(run_rewrite_command(rewrite));
    EXPECT_PRED_FORMAT2(record_lists::same, lines, rewrite.lines)
        << "the run on ext4 differs from the run on the sandbox's /etc";
    EXPECT_TRUE(contains(lines, kFileDone)) << "the run did not log its flush";
    const Left left = judge_left(power_cut().files, rewrite);
    EXPECT_EQ(left.faults, std::vector<std::string>{});
    EXPECT_EQ(left.target, TargetLeft::New) << "a power cut right after the run lost what it wrote";
    EXPECT_EQ(left.old_at_kept, is_kept(rewrite.kind))
        << "a power cut right after the run lost the kept file";

    figures::add("power cuts after finished runs", 1);
    figures::add("finished runs durable after a power cut", failure_count() == failures_before);
}

TEST_P(PowerCutOf, AtEveryCallLeavesTheOldOrTheNewTarget)
{
    require_strace();
    if (HasFatalFailure() || IsSkipped())
        return;
    const Rewrite &rewrite = device::rewrite(GetParam());
    const std::vector<syscalls::Call> points = crash_points(rewrite);
    // A sweep that cuts nothing proves nothing.
    ASSERT_FALSE(points.empty()) << "no system call of the run touches " << sandbox::TARGET_DIR;
    make_device(rewrite);
    if (HasFatalFailure())
        return;

    long long held = 0, left_new = 0, temporaries = 0;
    for (const syscalls::Call &point : points) {
        SCOPED_TRACE("cut on entering " + point.line);
        power_on();
        if (HasFatalFailure())
            return;

        run_killed_at(rewrite, point);
        const disk::Cut cut = power_cut();
        const Left left = judge_left(cut.files, rewrite);
        EXPECT_EQ(left.faults, std::vector<std::string>{});
        held += left.faults.empty();
        left_new += left.target == TargetLeft::New;
        temporaries += left.temporaries;
        for (const std::string &name : cut.others)
            EXPECT_TRUE(name == "." || name == ".." || name == "lost+found")
                << "unexpected entry " << name;

        // The next boot, on what the cut left: a full run where the target
        // is still the old one (as the undisturbed run) or gone (as a first
        // boot), then one that finds nothing to do.
        std::string why;
        ASSERT_TRUE(storage_.power_on_after_cut(&why)) << why;
        EXPECT_EQ(files::read(sandbox::TARGET), cut.file(kName)) << "not the file system cut";
        const std::vector<Line> next = lines_of(run_rewrite_command(rewrite));
        if (left.target == TargetLeft::Old)
            EXPECT_PRED_FORMAT2(record_lists::same, next, rewrite.lines) << "the next run";
        else
            EXPECT_PRED_FORMAT2(record_lists::same, warnings_of(next), std::vector<Line>{})
                << "the next run";
        EXPECT_EQ(target_left(files::read(sandbox::TARGET), rewrite), TargetLeft::New)
            << "the next run did not heal the target";
        if (is_kept(rewrite.kind)) {
            EXPECT_EQ(files::read(kKeptTarget), rewrite.old_target)
                << "the old target is not kept after the next run";
        }
        EXPECT_FALSE(files::exists(kKeptLink)) << "the next run left the keep's link";
        EXPECT_PRED_FORMAT2(record_lists::same, lines_of(run_rewrite_command(rewrite)),
                            std::vector<Line>{kInSync});
    }
    printf("%s target: %zu cut points, %lld left the old target or the new one (%lld the new "
           "one), %lld temporary files left\n",
           name_of(GetParam()).c_str(), points.size(), held, left_new, temporaries);
    figures::add("power cut points tried", static_cast<long long>(points.size()));
    figures::add("power cuts leaving the old or the new target", held);
}

INSTANTIATE_TEST_SUITE_P(Targets, PowerCutOf, testing::ValuesIn(kOldTargets),
                         [](const testing::TestParamInfo<OldTarget> &row) {
                             return name_of(row.param);
                         });

} // namespace
