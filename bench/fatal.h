#pragma once

// How kvs-bench stops: a run that failed its checks, a program that did not
// exit 0 or a tool whose output cannot be read ends the benchmark with the
// reason on stderr and status 1.

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void die(const std::string &why)
{
    std::fprintf(stderr, "kvs-bench: %s\n", why.c_str());
    std::exit(1);
}
