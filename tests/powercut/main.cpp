// powercut_tests --binary=PATH [--figures=FILE] [gtest options]
//
// Cuts the power under the installed command, before, during and after its
// run, on an ext4 file system of its own on a loop device inside a throwaway
// device sandbox, and appends the figures of what it tried to FILE.

#include "device_test.h"
#include "disk.h"

#include <cstdio>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    // The sandbox, and with it every mount of the tests, belongs to the
    // child: when it ends, however it ends, its mount namespace goes, the
    // file systems are unmounted and their loop devices detach themselves.
    pid_t child;
    int result = device::run_tests_in_sandbox(argc, argv, "powercut_tests", &child);
    if (child < 0)
        return result;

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
