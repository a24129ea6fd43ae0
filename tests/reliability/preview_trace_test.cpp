// The preview traced on devices where the command would keep and write: it
// must open nothing for writing and make no call that links, renames,
// removes, creates, changes or flushes a file; it writes only its own
// standard output.

#include "command_log.h"
#include "descriptor.h"
#include "device_files.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "sandbox.h"
#include "syscall_trace.h"

#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace device;

// Names are compared whole, so a variant such as renameat2 needs its own entry beside rename. The
// opens and plain writes are left out because the test judges those by their arguments. The socket
// calls also catch an attempt to log from which no datagram arrives.
const std::set<std::string> kChangingCalls = {
    "link",      "linkat",    "rename",    "renameat", "renameat2", "unlink", "unlinkat",
    "mkdir",     "mkdirat",   "rmdir",     "symlink",  "symlinkat", "mknod",  "mknodat",
    "truncate",  "ftruncate", "chmod",     "fchmod",   "fchmodat",  "chown",  "fchown",
    "fchownat",  "lchown",    "utimensat", "fsync",    "fdatasync", "sync",   "syncfs",
    "fallocate", "flock",     "sendto",    "sendmsg",  "connect"};

class PreviewTrace : public TracedDeviceTest, public testing::WithParamInterface<OldTarget> {};

TEST_P(PreviewTrace, WritesNothingButItsOutput)
{
    // The qualification is needed, as the new variable already hides the function of the same name
    // here. The first call for a kind runs the command on the device, so restore() has to come
    // after it.
    const Rewrite &rewrite = device::rewrite(GetParam());
    restore(rewrite);

    // Its records would fill the test's own output: they go to /dev/null.
    g_auto(FileDescriptor) saved = dup(STDOUT_FILENO);
    g_auto(FileDescriptor) null_fd = open("/dev/null", O_WRONLY);
    ASSERT_TRUE(saved >= 0 && null_fd >= 0);
    dup2(null_fd, STDOUT_FILENO);
    const syscalls::TracedRun traced =
        syscalls::run_traced(preview_binary(), {}, env.log_fd, rewrite.wrapper);
    // Standard output comes back before the run is judged, so that a failure message does not end
    // up in /dev/null.
    dup2(saved, STDOUT_FILENO);

    EXPECT_TRUE(WIFEXITED(traced.run.wait_status)) << traced.run.wait_status;
    EXPECT_EQ(traced.run.datagrams, std::vector<std::string>{}) << "the preview logged";
    // An empty trace would pass every check in the loop below.
    ASSERT_GT(traced.calls.size(), 10u) << "nothing traced";
    bool read_target = false;
    for (const syscalls::Call &call : traced.calls) {
        EXPECT_EQ(kChangingCalls.count(call.name), 0u) << call.line;
        if (call.name == "openat" || call.name == "open") {
            EXPECT_EQ(call.line.find("O_WRONLY"), std::string::npos) << call.line;
            EXPECT_EQ(call.line.find("O_RDWR"), std::string::npos) << call.line;
            EXPECT_EQ(call.line.find("O_CREAT"), std::string::npos) << call.line;
            read_target = read_target || syscalls::touches(call, sandbox::TARGET);
        }
        if (call.name == "write" || call.name == "writev") {
            // The trace shows a descriptor's file in angle brackets, and the bracket ends the
            // number: "write(1<" matches descriptor 1, while "write(12<" matches neither prefix.
            EXPECT_TRUE(call.line.rfind(call.name + "(1<", 0) == 0 ||
                        call.line.rfind(call.name + "(2<", 0) == 0)
                << call.line;
        }
    }
    // Without this, a preview that gave up early would pass. Only the device with no target is
    // excused, since it has nothing to read.
    EXPECT_TRUE(read_target || rewrite.kind == OldTarget::Absent)
        << "the preview did not look at the target";
}

INSTANTIATE_TEST_SUITE_P(Targets, PreviewTrace,
                         testing::Values(OldTarget::Absent, OldTarget::Malformed,
                                         OldTarget::Unreadable),
                         [](const testing::TestParamInfo<OldTarget> &row) {
                             return name_of(row.param);
                         });

} // namespace
