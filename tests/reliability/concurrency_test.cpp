// Eight runs started together on a stale target (two boots' worth of units
// racing, or an operator's run during boot). The target loads, so nothing is
// kept, and the whole-file replace is the only protection the command has
// and needs: whichever rename comes last, the target is one complete file,
// and every run ends cleanly.

#include "command_log.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "figures.h"
#include "files.h"
#include "sandbox.h"

#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace command_log;
using namespace device;

constexpr int kRuns = 8;
// More than one round, for more interleavings of the same eight.
constexpr int kRounds = 10;

struct Finished {
    pid_t pid;
    int wait_status;
};

// Forks the runs, holds them at a closed-pipe barrier until all exist, lets
// them go at once and drains /dev/log until the last one has exited.
std::vector<Finished> run_together(int count, std::vector<sandbox::SyslogRecord> *records)
{
    int barrier[2];
    if (pipe(barrier) != 0)
        return {};
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(barrier[1]);
            char byte;
            while (read(barrier[0], &byte, 1) > 0) {
            }
            umask(022);
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            std::vector<char *> argv = {const_cast<char *>(kBootArgv[0].c_str()), nullptr};
            execv(env.command.binary.c_str(), argv.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    close(barrier[0]);
    close(barrier[1]);

    std::vector<Finished> finished;
    std::vector<std::string> datagrams;
    while (finished.size() < pids.size()) {
        pollfd p{env.log_fd, POLLIN, 0};
        poll(&p, 1, 10);
        sandbox::drain(env.log_fd, &datagrams);
        for (pid_t pid : pids) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                finished.push_back({pid, status});
        }
    }
    sandbox::drain(env.log_fd, &datagrams);
    for (const std::string &datagram : datagrams)
        if (auto record = sandbox::parse_record(datagram))
            records->push_back(*record);
    EXPECT_EQ(records->size(), datagrams.size()) << "unparsable datagrams";
    return finished;
}

class Concurrent : public DeviceTest {};

TEST_F(Concurrent, RunsStartedTogetherLeaveOneCompleteInStepFile)
{
    const Rewrite &rewrite = device::rewrite(OldTarget::Stale);

    long long writers = 0;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        restore(rewrite);
        std::vector<sandbox::SyslogRecord> records;
        const std::vector<Finished> finished = run_together(kRuns, &records);

        std::map<long, std::vector<Line>> by_run;
        for (const Finished &run : finished) {
            EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)
                << "run " << run.pid << ": wait status " << run.wait_status;
            by_run[run.pid];
        }
        for (const sandbox::SyslogRecord &record : records) {
            EXPECT_EQ(record.identity, kIdentity);
            EXPECT_EQ(by_run.count(record.pid), 1u) << "a record from another process";
            by_run[record.pid].push_back({record.priority, record.text});
        }
        // Each run either rewrote the stale file (all of its lines as a lone
        // run logs them) or came after a rename and found it in step.
        for (const auto &[pid, lines] : by_run) {
            if (lines == std::vector<Line>{kInSync})
                continue;
            EXPECT_EQ(lines, rewrite.lines) << "run " << pid;
            writers++;
        }

        EXPECT_EQ(files::read(sandbox::TARGET), rewrite.new_target)
            << "the target is not the new file";
        EXPECT_EQ(files::list(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf"});
        EXPECT_EQ(lines_of(run_command()), std::vector<Line>{kInSync});
    }
    figures::add("concurrent runs (8 at once)", kRuns * kRounds);
    figures::add("concurrent runs that rewrote the target", writers);
}

} // namespace
