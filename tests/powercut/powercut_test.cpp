// A power cut keeps only what reached storage: unlike a killed process, whose
// writes the page cache still holds, it loses everything the file system had
// not committed. The command's flush is there for that moment. Here the
// target's directory is an ext4 file system of its own, and a cut is a copy of
// its image taken at an instant, replayed by e2fsck and read back:
//   - after a run that finished and logged its flush, the copy holds the new
//     target;
//   - after a run killed on entering any of its calls on the target or its
//     directory, the copy holds the old target or the complete new one (an
//     absent target may stay absent).
// For a target that exists, GLib's save already syncs the new file and the
// directory before it returns; for an absent one, only the command's own
// flush makes the new file durable.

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
    void make_device(const TargetState &old_target)
    {
        sandbox::reset();
        install_master(table_defaults(), table_overrides());
        std::map<std::string, std::string> files;
        if (old_target)
            files[kName] = *old_target;
        std::string why;
        ASSERT_TRUE(storage_.format(files, &why)) << why;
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
    make_device(std::nullopt);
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
// replaces, and none at all.
const OldTarget kOldTargets[] = {OldTarget::Stale, OldTarget::Absent};

class PowerCutOf : public PowerCut, public testing::WithParamInterface<OldTarget> {};

TEST_P(PowerCutOf, AfterAFinishedRunLeavesTheNewTarget)
{
    const Rewrite &rewrite = device::rewrite(GetParam());
    make_device(rewrite.old_target);
    power_on();
    if (HasFatalFailure())
        return;
    const int failures_before = failure_count();

    const std::vector<Line> lines = lines_of(run_command());
    EXPECT_EQ(lines, rewrite.lines) << "the run on ext4 differs from the run on the sandbox's /etc";
    EXPECT_TRUE(contains(lines, kFileDone)) << "the run did not log its flush";
    EXPECT_EQ(target_left(power_cut().file(kName), rewrite), TargetLeft::New)
        << "a power cut right after the run lost what it wrote";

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
    make_device(rewrite.old_target);
    if (HasFatalFailure())
        return;

    long long held = 0, left_new = 0, temporaries = 0;
    for (const syscalls::Call &point : points) {
        SCOPED_TRACE("cut on entering " + point.line);
        power_on();
        if (HasFatalFailure())
            return;

        run_killed_at(point);
        const disk::Cut cut = power_cut();
        const std::optional<std::string> bytes = cut.file(kName);
        const TargetLeft left = target_left(bytes, rewrite);
        const bool held_here = old_or_new(left, rewrite);
        EXPECT_TRUE(held_here) << "the cut left " << testing::PrintToString(left) << " ("
                               << (bytes ? bytes->size() : 0) << " bytes)";
        held += held_here;
        left_new += left == TargetLeft::New;
        for (const auto &file : cut.files) {
            if (file.first == kName)
                continue;
            EXPECT_TRUE(glib_reasons::is_temporary_of(sandbox::TARGET_DIR + "/" + file.first,
                                                      sandbox::TARGET))
                << "unexpected file " << file.first;
            temporaries++;
        }
        for (const std::string &name : cut.others)
            EXPECT_TRUE(name == "." || name == ".." || name == "lost+found")
                << "unexpected entry " << name;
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
