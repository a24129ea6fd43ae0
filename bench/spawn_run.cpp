/*
 * Starts the launcher for one program, gathers its one-line report from a pipe and the log
 * messages that arrive meanwhile, and turns both into a Spawned. The caller picks processors
 * first, gives the programs' one to a Runner, and may empty the log queue before a run. Failures
 * of the measuring itself end the benchmark through die(), while the measured program's own
 * failure is handed back in its wait status.
 */
#include "spawn_run.h"

#include "fatal.h"
#include "sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

std::string wait_status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

namespace {

// Every measured program gets this environment and nothing else, so that the
// figures do not depend on the shell the benchmark was started from.
char kPathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char *kEnvironment[] = {kPathVariable, nullptr};

} // namespace

Runner::Runner(std::string spawn_path, int log_fd, std::size_t cpu)
    : spawn_path_(std::move(spawn_path)), log_fd_(log_fd), cpu_(cpu)
{
}

Spawned Runner::run(const std::vector<std::string> &argv) const
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The copy on descriptor 3 lacks the close-on-exec flag set by pipe2, so it survives into the
    // launcher; the number must match the "3" in words.
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);

    std::vector<std::string> words = {spawn_path_, "3", std::to_string(cpu_)};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char *> pointers;
    // The pointers lead into the strings of words, which must not change or go away before
    // posix_spawn returns.
    for (std::string &word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);

    Spawned result;
    pid_t launcher = -1;
    const int rc = posix_spawn(&launcher, spawn_path_.c_str(), &actions, nullptr, pointers.data(),
                               kEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    // With this end left open, read would never report end of file and the loop below would not
    // finish.
    close(report[1]);
    if (rc != 0)
        die("cannot start " + spawn_path_ + ": " + strerror(rc));

    std::string line;
    for (bool open = true; open;) {
        pollfd fds[2] = {{log_fd_, POLLIN, 0}, {report[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            die(std::string("poll: ") + strerror(errno));
        sandbox::drain(log_fd_, &result.datagrams);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t n = read(report[0], buffer, sizeof buffer);
            if (n > 0)
                line.append(buffer, static_cast<std::size_t>(n));
            else
                open = false;
        }
    }
    close(report[0]);
    int launcher_status = 0;
    waitpid(launcher, &launcher_status, 0);
    // Catches messages queued after the loop's last drain but before the launcher exited.
    sandbox::drain(log_fd_, &result.datagrams);

    // A program that could not be executed does not end up here: the launcher still exits 0 and
    // reports status 32512, which is exit status 127.
    if (!WIFEXITED(launcher_status) || WEXITSTATUS(launcher_status) != 0 ||
        std::sscanf(line.c_str(), "%d %lld %ld %d", &result.pid, &result.wall_ns, &result.maxrss_kb,
                    &result.status) != 4)
        die("kvs-bench-spawn failed for " + argv[0]);
    return result;
}

void Runner::discard_stale_log() const
{
    std::vector<std::string> stale;
    sandbox::drain(log_fd_, &stale);
}

std::pair<std::size_t, std::size_t> choose_processors()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        die(std::string("sched_getaffinity: ") + strerror(errno));
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); cpu++)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    if (cpus.empty())
        die("no processor to run on");
    // Allowed processors 0 to 3 give {3, 0}; a single one is returned twice.
    return {cpus.back(), cpus.front()};
}
