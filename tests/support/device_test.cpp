/*
 * Prepares the sandbox for a suite and for each of its tests. run_tests_in_sandbox() fills env
 * from the options and environment, then forks; the child enters the sandbox and runs the tests,
 * while the parent only waits and passes on the status. If entering fails, the tests still start,
 * and each fixture's SetUp() reads env.log_fd and env.why to fail or skip.
 */
#include "device_test.h"

#include "device_run.h"
#include "figures.h"
#include "sandbox.h"
#include "syscall_trace.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace device {

void DeviceTest::SetUp()
{
    if (env.log_fd < 0) {
        if (sandbox::under_ci())
            FAIL() << "no sandbox under CI: " << env.why;
        GTEST_SKIP() << "no mount namespace here: " << env.why;
    }
    sandbox::reset();
    // Records left in the socket by an earlier test would otherwise be counted among those of the
    // next run.
    std::vector<std::string> stale;
    sandbox::drain(env.log_fd, &stale);
}

void DeviceTest::require_strace()
{
    if (syscalls::strace_available())
        return;
    if (sandbox::under_ci())
        FAIL() << "strace is missing under CI";
    GTEST_SKIP() << "strace is not installed";
}

void TracedDeviceTest::SetUp()
{
    DeviceTest::SetUp();
    // FAIL and GTEST_SKIP return only from the function they stand in, so the outcome of the base
    // SetUp() has to be asked for here.
    if (!HasFatalFailure() && !IsSkipped())
        require_strace();
}

int failure_count()
{
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

int run_tests_in_sandbox(int argc, char **argv, const char *program, pid_t *ret_child)
{
    *ret_child = -1;
    testing::InitGoogleTest(&argc, argv);
    // Read before the options, so that --figures replaces it.
    if (const char *figures = getenv("KVS_FIGURES"))
        env.figures = figures;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--binary=", 0) == 0) {
            // The tests run from "/" (below): the path must not be relative.
            g_autofree char *absolute = realpath(arg.substr(9).c_str(), nullptr);
            env.command.binary = absolute ? absolute : arg.substr(9);
        } else if (arg.rfind("--runner=", 0) == 0) {
            env.command.runner = sandbox::split_words(arg.substr(9));
        } else if (arg.rfind("--figures=", 0) == 0) {
            env.figures = arg.substr(10);
        }
    }
    // Read after the options, so that it replaces --runner; an empty value leaves the option in
    // force.
    if (const char *runner = getenv("KVS_E2E_RUNNER"); runner && *runner)
        env.command.runner = sandbox::split_words(runner);
    // Listing needs neither a binary nor a sandbox, so it is done here without forking.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (env.command.binary.empty()) {
        fprintf(stderr, "usage: %s --binary=PATH [--runner=WORDS] [--figures=FILE]\n", program);
        return 2;
    }

    // strace's -y shows the working directory of every relative lookup: "/"
    // keeps it out of the target's directory.
    const pid_t child = fork();
    if (child == 0) {
        // Keeps the modes of files created by the tests independent of the caller's umask.
        umask(022);
        if (chdir("/") != 0)
            _exit(1);
        env.log_fd = sandbox::enter(&env.why);
        int status = RUN_ALL_TESTS();
        // Figures that cannot be written are lost to the report: a failure.
        std::string why;
        if (!figures::append(env.figures, &why)) {
            fprintf(stderr, "%s: cannot append the figures: %s\n", program, why.c_str());
            status = 1;
        }
        _exit(status);
    }
    *ret_child = child;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 1;
    // A child killed by a signal has no exit status and counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace device
