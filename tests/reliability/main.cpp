// reliability_tests --binary=PATH [--figures=FILE] [gtest options]
//
// Runs the installed command through crashes, injected failures, concurrent
// starts and hostile files, each in a throwaway device sandbox, and appends
// the figures of what it tried to FILE.

#include "device_test.h"

int main(int argc, char **argv)
{
    pid_t child;
    return device::run_tests_in_sandbox(argc, argv, "reliability_tests", &child);
}
