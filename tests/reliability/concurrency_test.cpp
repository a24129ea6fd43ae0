// Eight runs started together (two boots' worth of units racing, or an
// operator's run beside the unit's), on a stale target and on targets that
// do not load and are kept, by a second name and by a rename. The runs take
// turns on the target's directory: the first rewrites it and every later one
// finds the file it left in step. Whichever run comes first, a target that
// did not load is at video.conf.old byte for byte, never a run's new file,
// beside one complete target and nothing else.

#include "command_log.h"
#include "descriptor.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "figures.h"
#include "files.h"
#include "record_lists.h"
#include "sandbox.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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

// Forks the runs (each through the wrapper's words), holds them at a
// closed-pipe barrier until all exist, lets them go at once, hands their
// PIDs to started, if given, and drains /dev/log until the last one has
// exited.
std::vector<Finished>
run_together(int count, const std::vector<std::string> &wrapper,
             std::vector<sandbox::SyslogRecord> *records,
             const std::function<void(const std::vector<pid_t> &)> &started = nullptr)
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
            // Through a wrapper, the command's argv[0] is its path, whose
            // last component is the boot's.
            std::vector<std::string> words = wrapper;
            std::vector<char *> argv;
            for (std::string &word : words)
                argv.push_back(word.data());
            if (words.empty()) {
                argv.push_back(const_cast<char *>(kBootArgv[0].c_str()));
                argv.push_back(nullptr);
                execv(env.command.binary.c_str(), argv.data());
            } else {
                argv.push_back(const_cast<char *>(env.command.binary.c_str()));
                argv.push_back(nullptr);
                execvp(argv[0], argv.data());
            }
            _exit(127);
        }
        pids.push_back(pid);
    }
    close(barrier[0]);
    close(barrier[1]);
    if (started)
        started(pids);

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

class Concurrent : public DeviceTest, public testing::WithParamInterface<OldTarget> {};

TEST_P(Concurrent, RunsStartedTogetherTakeTurnsAndKeepWhatDidNotLoad)
{
    const Rewrite &rewrite = device::rewrite(GetParam());
    std::vector<std::string> names = {"video.conf"};
    if (is_kept(rewrite.kind))
        names.push_back("video.conf.old");

    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        restore(rewrite);
        std::vector<sandbox::SyslogRecord> records;
        const std::vector<Finished> finished = run_together(kRuns, rewrite.wrapper, &records);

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
        // One run rewrote the target, with every line a lone run logs; each
        // of the others waited for it and found its file in step.
        long long writers = 0;
        for (const auto &[pid, lines] : by_run) {
            if (lines == std::vector<Line>{kInSync})
                continue;
            EXPECT_PRED_FORMAT2(record_lists::same, lines, rewrite.lines) << "run " << pid;
            writers++;
        }
        EXPECT_EQ(writers, 1) << "runs that did not wait for each other";

        EXPECT_EQ(files::read(sandbox::TARGET), rewrite.new_target)
            << "the target is not the new file";
        if (is_kept(rewrite.kind)) {
            EXPECT_EQ(files::read(kKeptTarget), rewrite.old_target)
                << "the kept file is not the old target";
        }
        EXPECT_EQ(files::list(sandbox::TARGET_DIR), names);
        EXPECT_PRED_FORMAT2(record_lists::same, lines_of(run_rewrite_command(rewrite)),
                            std::vector<Line>{kInSync});
    }
    figures::add("concurrent runs (8 at once)", kRuns * kRounds);
}

// Whether the process is blocked in flock(2): /proc/PID/syscall starts with
// the number of the call it waits in.
bool waits_in_flock(pid_t pid)
{
    const std::optional<std::string> now = files::read("/proc/" + std::to_string(pid) + "/syscall");
    return now && now->rfind(std::to_string(SYS_flock) + " ", 0) == 0;
}

// A run that finds the directory locked waits before it loads the target:
// what it then finds is what the holder left. The lock is held here, the run
// started on a stale target, and while it waits the new file is put in
// place: the run must find that in step.
TEST_F(Concurrent, ALaterRunWaitsAndLoadsWhatTheFirstLeft)
{
    const Rewrite &rewrite = device::rewrite(OldTarget::Stale);
    restore(rewrite);
    g_auto(FileDescriptor) dir = open(sandbox::TARGET_DIR.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);

    std::vector<sandbox::SyslogRecord> records;
    const auto release = [&](const std::vector<pid_t> &pids) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!waits_in_flock(pids[0]) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(waits_in_flock(pids[0])) << "the run did not come to wait for the lock";
        EXPECT_TRUE(files::write(sandbox::TARGET, rewrite.new_target));
        flock(dir, LOCK_UN);
    };
    const std::vector<Finished> finished = run_together(1, {}, &records, release);

    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(WIFEXITED(finished[0].wait_status) && WEXITSTATUS(finished[0].wait_status) == 0);
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(records), std::vector<Line>{kInSync})
        << "the run did not wait for the lock before it loaded the target";
    EXPECT_EQ(files::read(sandbox::TARGET), rewrite.new_target);
}

INSTANTIATE_TEST_SUITE_P(Targets, Concurrent,
                         testing::Values(OldTarget::Stale, OldTarget::Malformed,
                                         OldTarget::Unreadable),
                         [](const testing::TestParamInfo<OldTarget> &row) {
                             return name_of(row.param);
                         });

} // namespace
