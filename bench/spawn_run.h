#pragma once

// Running one measured program and timing it: through kvs-bench-spawn on a
// processor of its own, with a fixed environment, draining /dev/log
// meanwhile; and the choice of the processors.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// What one run cost, and what it logged.
struct Spawned {
    pid_t pid = -1; // of the program itself
    long long wall_ns = 0;
    long maxrss_kb = 0;
    int status = -1;
    std::vector<std::string> datagrams;
};

// A wait status in words: "exit status 1", "killed by Segmentation fault".
std::string wait_status_text(int status);

class Runner {
public:
    // The measured programs run on processor cpu.
    Runner(std::string spawn_path, int log_fd, std::size_t cpu);

    // Runs argv through kvs-bench-spawn, draining /dev/log meanwhile: the
    // socket's queue is short, and a full one blocks the program's syslog().
    Spawned run(const std::vector<std::string> &argv) const;

    // Whatever an earlier run left queued on /dev/log.
    void discard_stale_log() const;

private:
    std::string spawn_path_;
    int log_fd_;
    std::size_t cpu_;
};

// The processors for the programs and for the benchmark itself: the last one
// it may use for the programs, another one, where there is one, for itself, so
// that draining /dev/log does not take the programs' processor.
std::pair<std::size_t, std::size_t> choose_processors();
