#pragma once

// Running the installed command on the sandboxed device, as the tests of the
// installed command (end-to-end, reliability, power cut) do, and checking
// what every run must give. Its syslog lines are read with command_log.h.

#include "command_log.h"
#include "sandbox.h"
#include "syscall_trace.h"

#include <optional>
#include <string>
#include <vector>

namespace device {

struct Environment {
    // The installed command, and the words that start it (an emulator for a
    // foreign architecture), if any.
    sandbox::Command command;
    int log_fd = -1;     // the sandbox's /dev/log, or -1
    std::string why;     // why there is no sandbox
    std::string figures; // where to append the figures, or empty
    // The PID that names this run's files outside the sandbox: the tests'
    // own PID namespace numbers them from 1, the host by this one (the
    // process that made that namespace, ret_child of run_tests_in_sandbox).
    pid_t run_pid = -1;
};
extern Environment env;

// A user of the device other than root, and the words that start a program
// as the unit's root runs: no capability at all, and none that a program it
// starts could regain (at exec, root keeps its inheritable set when the
// bounding set is empty).
inline constexpr uid_t kOtherUser = 1000;
inline const std::vector<std::string> kWithoutCapabilities = {"setpriv", "--inh-caps=-all",
                                                              "--bounding-set=-all"};

// The command's boot-time argv[0], and the identity it logs under.
inline const std::vector<std::string> kBootArgv = {"/usr/sbin/kestrune-video-sync"};
using command_log::kIdentity;

// The installed preview, kestrune-video-sync-preview: in bin beside the
// command's sbin.
std::string preview_binary();

// Runs the installed command with argv (through the wrapper's words, e.g. to
// take capabilities away, then env's runner) and checks what every run must
// give: exit status 0, and every datagram a record under identity and the
// run's PID. A wrapper gives its privileges up when it starts the runner, so
// an emulator opens the command without them: it is handed the command as
// /proc/self/fd/N, a descriptor opened here, which reaches the file itself
// even where the directories above it cannot be searched then (sbuild's
// /build is its build user's, mode 2770).
sandbox::Run run_command(const std::optional<std::vector<std::string>> &argv = kBootArgv,
                         const std::string &identity = kIdentity,
                         const std::vector<std::string> &wrapper = {});

// Runs the installed command under strace (through the wrapper's words),
// killed with SIGKILL on entering the call at point, and checks that it died
// there and nowhere else.
syscalls::TracedRun run_killed_at(const syscalls::Call &point,
                                  const std::vector<std::string> &wrapper = {});

} // namespace device
