#include "device_test.h"

#include "device_run.h"
#include "figures.h"
#include "sandbox.h"
#include "syscall_trace.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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

namespace {

// Forks a child that gets SIGKILL when this process dies, however it dies:
// its PID, 0 in the child, or -1. The write end of a pipe stays open here for
// the rest of this process's life, so that the child can tell whether its
// parent died before the signal was asked for.
pid_t fork_tied()
{
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(alive[0]);
        return pid;
    }
    close(alive[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd parent{alive[0], POLLIN, 0};
    if (poll(&parent, 1, 0) != 0)
        _exit(1);
    close(alive[0]);
    return 0;
}

// The tests, in the sandbox: their exit status.
int run_tests(const char *program, bool own_pids)
{
    // strace's -y shows the working directory of every relative lookup: "/"
    // keeps it out of the target's directory.
    umask(022);
    if (chdir("/") != 0)
        return 1;
    env.log_fd = sandbox::enter(&env.why);
    // The namespace's own /proc, in the sandbox's mount namespace: strace,
    // the sanitizers' leak checker and the tests name processes by the
    // numbers this namespace gives them.
    const char *no_pids =
        !own_pids ? "no PID namespace of its own"
        : mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0
            ? "cannot mount the PID namespace's own /proc"
            : nullptr;
    if (env.log_fd >= 0 && no_pids) {
        close(env.log_fd);
        env.log_fd = -1;
        env.why = no_pids;
    }
    int status = RUN_ALL_TESTS();
    // Figures that cannot be written are lost to the report: a failure.
    std::string why;
    if (!figures::append(env.figures, &why)) {
        fprintf(stderr, "%s: cannot append the figures: %s\n", program, why.c_str());
        status = 1;
    }
    return status;
}

} // namespace

int run_tests_in_sandbox(int argc, char **argv, const char *program, pid_t *ret_child)
{
    *ret_child = -1;
    testing::InitGoogleTest(&argc, argv);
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
    if (const char *runner = getenv("KVS_E2E_RUNNER"); runner && *runner)
        env.command.runner = sandbox::split_words(runner);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (env.command.binary.empty()) {
        fprintf(stderr, "usage: %s --binary=PATH [--runner=WORDS] [--figures=FILE]\n", program);
        return 2;
    }

    // The tests run as the first process of a PID namespace of their own,
    // killed when this process dies: then the kernel kills everything in
    // the namespace too (strace, the command, an emulator), and with the
    // last of them the sandbox's mounts go. A parent-death signal alone
    // would leave the tests' own children running. The namespace is made by
    // a child, which waits for the tests: the process that makes one can
    // start no thread afterwards, and the sanitizers' leak check at exit
    // needs one. Where none can be made (not root), the sandbox cannot be
    // made either and the tests skip.
    const pid_t child = fork_tied();
    if (child == 0) {
        env.run_pid = getpid();
        const bool own_pids = unshare(CLONE_NEWPID) == 0;
        const pid_t tests = fork_tied();
        if (tests == 0)
            _exit(run_tests(program, own_pids));
        int status = 0;
        if (tests < 0 || waitpid(tests, &status, 0) != tests)
            _exit(1);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    if (child < 0) {
        perror("fork");
        return 1;
    }
    *ret_child = child;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace device
