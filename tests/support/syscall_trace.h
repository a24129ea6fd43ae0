#pragma once

// The command's system calls as strace sees them, and the points at which a
// run can be stopped or made to fail: the n-th call of a given name, which is
// how strace's "-e inject=NAME:...:when=N" picks one. Used inside a sandbox
// (see sandbox.h), on the unchanged installed binary.
//
// Typical use, for one device state:
//   1. run_traced() without options lists every call of an undisturbed run;
//   2. calls_touching() keeps those that name the target's directory or a
//      file in it: the crash points;
//   3. for each point, restore the state and run_traced() with kill_at() or
//      fail_at(); landed() tells whether the run stopped or failed at exactly
//      that call.

#include "sandbox.h"

#include <string>
#include <vector>

namespace syscalls {

// One system call of the traced process, from a line strace -y printed.
struct Call {
    std::string name;        // e.g. "openat"
    unsigned occurrence = 0; // 1 for the process's first call of this name
    // The file names it works on: path arguments, and the files behind its
    // descriptor arguments.
    std::vector<std::string> paths;
    std::string result;      // as printed after "= ", e.g. "0" or "-1 EPERM (...)"
    bool injected = false;   // strace tampered with its result
    bool unfinished = false; // the process died on entering it
    std::string line;        // as printed
};

// Every call in a trace written by strace -o FILE -y (one process, no -f).
std::vector<Call> parse_trace(const std::string &text);

// Whether the call works on dir itself or on something below it.
bool touches(const Call &call, const std::string &dir);

std::vector<Call> calls_touching(const std::vector<Call> &calls, const std::string &dir);

// The "-e" option values that stop the process with SIGKILL on entering the
// call, or make the call fail with the named errno without running it.
std::string kill_at(const Call &point);
std::string fail_at(const Call &point, const std::string &errno_name);

// The same call, as far as two runs can tell: the same name and occurrence,
// and the same files once the random part of a temporary name beside
// temporary_of is masked (see glib_reasons::mask_temporary).
bool same_call(const Call &a, const Call &b, const std::string &temporary_of);

struct TracedRun {
    sandbox::Run run; // the strace process; the command's own PID is in its records
    std::vector<Call> calls;
};

// Runs binary (its argv[0] being its own path) under strace with the given
// extra options (e.g. {"-e", kill_at(point)}), in the calling process's
// sandbox, and reads the trace back. The wrapper's words (e.g. setpriv's, to
// take capabilities away) start strace, which the command inherits them from.
TracedRun run_traced(const std::string &binary, const std::vector<std::string> &options, int log_fd,
                     const std::vector<std::string> &wrapper = {});

// Whether the run went as point asked: the call at point is the one the
// option named, and it was injected, or the process died on entering it and
// made no call after it.
bool landed_kill(const TracedRun &traced, const Call &point, const std::string &temporary_of);
bool landed_fault(const TracedRun &traced, const Call &point, const std::string &temporary_of);

// Whether strace is there to run.
bool strace_available();

} // namespace syscalls
