// kvs-bench-spawn: runs one program and reports what the run cost.
//
//   kvs-bench-spawn FD CPU PROGRAM [ARG...]
//
// Moves itself to processor CPU, forks, runs PROGRAM with the given arguments
// (argv[0] included) and the environment it was given itself, waits for it,
// and writes one line "PID WALL_NS MAXRSS_KB WAIT_STATUS" to descriptor FD.
//
// It exists for the peak RSS: the kernel counts the memory image a child had
// before its exec into the child's peak, so a program started straight from
// the benchmark would be charged with the benchmark's own memory. This program
// is static and small, so what it lends its children stays well below what the
// smallest floor needs itself. The wall time runs from just before the fork to
// the moment the child is reaped. Parent and child share one processor, as on
// a single-core device: the child runs as soon as the parent waits, and the
// parent as soon as the child is gone, with no other processor to wake.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4)
        return 125;
    const int report_fd = std::atoi(argv[1]);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10)), &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
        return 125;

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0)
        return 125;
    if (pid == 0) {
        close(report_fd);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t waited;
    do
        waited = wait4(pid, &status, 0, &usage);
    while (waited < 0 && errno == EINTR);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (waited != pid)
        return 125;

    const long long wall_ns =
        (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%d %lld %ld %d\n", static_cast<int>(pid),
                                wall_ns, usage.ru_maxrss, status);
    return write(report_fd, line, static_cast<size_t>(n)) == n ? 0 : 125;
}
