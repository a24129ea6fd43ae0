// powercut_tests --binary=PATH [--figures=FILE] [gtest options]
//
// Cuts the power under the installed command, before, during and after its
// run, on an ext4 file system of its own on a loop device inside a throwaway
// device sandbox, and appends the figures of what it tried to FILE.

#include "device.h"
#include "disk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
        fprintf(stderr, "usage: powercut_tests --binary=PATH [--figures=FILE]\n");
        return 2;
    }

    // The sandbox, and with it every mount of the tests, belongs to a forked
    // child: when it ends, however it ends, its mount namespace goes, the
    // file systems are unmounted and their loop devices detach themselves.
    // "/" keeps strace's view of relative lookups out of the target's
    // directory.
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
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;

    // Loop devices belong to the whole machine: one left bound to an image
    // of the child would stay there after this process. A child that died
    // early may leave a run of the command still going in its namespace for
    // a moment, holding the mount: give it time to end.
    std::vector<std::string> bound = disk::bound_to_images_of(child);
    for (int wait = 0; wait < 50 && !bound.empty(); wait++) {
        usleep(100 * 1000);
        bound = disk::bound_to_images_of(child);
    }
    for (const std::string &loop : bound) {
        std::string why;
        const bool detached = disk::detach(loop, &why);
        fprintf(stderr, "FAIL: /dev/%s was left bound to %s; detaching it: %s\n", loop.c_str(),
                disk::image_name(child).c_str(), detached ? "done" : why.c_str());
        result = 1;
    }
    return result;
}
