#pragma once

// The GoogleTest side of the tests of the installed command: the fixtures
// that require the sandboxed device, and the main() that makes it.

#include <gtest/gtest.h>

#include <sys/types.h>

namespace device {

// The base of every test of the installed command: a sandbox is required
// (its absence fails the test under CI and skips it elsewhere), the three
// directories start out empty and the log socket drained.
class DeviceTest : public testing::Test {
protected:
    void SetUp() override;
    // Also requires strace, in the same way.
    void require_strace();
};

// The base of the tests that trace every run: a DeviceTest that requires
// strace too.
class TracedDeviceTest : public DeviceTest {
protected:
    void SetUp() override;
};

// How many failures the running test has recorded so far: tells which cases
// of a loop passed.
int failure_count();

// The main() of a suite of these tests. Takes, besides gtest's options,
// --binary=PATH, --runner=WORDS (@ARGV0@ standing for the argv[0] the
// command must see; $KVS_E2E_RUNNER, when set, overrides it) and
// --figures=FILE (by default $KVS_FIGURES). Runs the tests in a forked child
// that owns the sandbox, so that neither this process's mount namespace nor
// the host's is ever touched, and appends the figures the tests added
// (figures.h). Returns the exit status; ret_child gets the child's PID, or
// -1 when none ran.
int run_tests_in_sandbox(int argc, char **argv, const char *program, pid_t *ret_child);

} // namespace device
