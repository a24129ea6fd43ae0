/*
 * Both kinds of run start from the shared env, which the suite's main fills before any test
 * begins. A plain run adapts a copy of env.command and goes through sandbox::run; a killed run
 * hands the binary alone to strace, without env's runner. The checks are non-fatal, so the caller
 * gets the result back even after one has failed.
 */
#include "device_run.h"

#include "descriptor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>

namespace device {

Environment env;

std::string preview_binary()
{
    // Two steps up: /usr/sbin/x gives /usr/sbin, then /usr, to which /bin and the name are added.
    g_autofree gchar *sbin = g_path_get_dirname(env.command.binary.c_str());
    g_autofree gchar *prefix = g_path_get_dirname(sbin);
    return std::string(prefix) + "/bin/kestrune-video-sync-preview";
}

sandbox::Run run_command(const std::optional<std::vector<std::string>> &argv,
                         const std::string &identity, const std::vector<std::string> &wrapper)
{
    sandbox::Command command = env.command;
    g_auto(FileDescriptor) binary = -1;
    if (!wrapper.empty() && !command.runner.empty()) {
        // Opened without O_CLOEXEC, since /proc/self/fd/N must still resolve after the wrapper and
        // the runner have been executed.
        binary = open(command.binary.c_str(), O_RDONLY);
        EXPECT_GE(binary, 0) << command.binary << ": " << std::strerror(errno);
        command.binary = "/proc/self/fd/" + std::to_string(binary);
    }
    command.runner.insert(command.runner.begin(), wrapper.begin(), wrapper.end());
    sandbox::Run result = sandbox::run(command, argv, env.log_fd);
    EXPECT_TRUE(WIFEXITED(result.wait_status)) << "wait status " << result.wait_status;
    EXPECT_EQ(WEXITSTATUS(result.wait_status), 0);
    EXPECT_EQ(result.records.size(), result.datagrams.size()) << "unparsable datagrams";
    for (const sandbox::SyslogRecord &record : result.records) {
        EXPECT_EQ(record.identity, identity) << record.text;
        EXPECT_EQ(record.pid, result.pid) << record.text;
    }
    return result;
}

syscalls::TracedRun run_killed_at(const syscalls::Call &point,
                                  const std::vector<std::string> &wrapper)
{
    syscalls::TracedRun killed = syscalls::run_traced(
        env.command.binary, {"-e", syscalls::kill_at(point)}, env.log_fd, wrapper);
    EXPECT_TRUE(WIFSIGNALED(killed.run.wait_status) && WTERMSIG(killed.run.wait_status) == SIGKILL)
        << "wait status " << killed.run.wait_status;
    // Death by SIGKILL alone does not tell where the run stopped, so the trace must also show it
    // at point.
    EXPECT_TRUE(syscalls::landed_kill(killed, point, sandbox::TARGET))
        << "the run did not stop at that call; its last was "
        << (killed.calls.empty() ? "none" : killed.calls.back().line);
    return killed;
}

} // namespace device
