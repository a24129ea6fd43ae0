// reliability_tests --binary=PATH [--figures=FILE] [gtest options]
//
// Runs the installed command through crashes, injected failures, concurrent
// starts and hostile files, each in a throwaway device sandbox, and appends
// the figures of what it tried to FILE.

#include "device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--binary=", 0) == 0) {
            // The tests run from "/" (below): the path must not be relative.
            char *absolute = realpath(arg.substr(9).c_str(), nullptr);
            device::env.binary = absolute ? absolute : arg.substr(9);
            free(absolute);
        } else if (arg.rfind("--figures=", 0) == 0)
            device::env.figures = arg.substr(10);
    }
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (device::env.binary.empty()) {
        fprintf(stderr, "usage: reliability_tests --binary=PATH [--figures=FILE]\n");
        return 2;
    }

    // The sandbox belongs to a forked child, so that the test process's mount
    // namespace, and the host's, are never touched. strace's -y shows the
    // working directory of every relative lookup: "/" keeps it out of the
    // target's directory.
    const pid_t child = fork();
    if (child == 0) {
        umask(022);
        if (chdir("/") != 0)
            _exit(1);
        device::env.log_fd = sandbox::enter(&device::env.why);
        const int status = RUN_ALL_TESTS();
        device::write_figures();
        _exit(status);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
