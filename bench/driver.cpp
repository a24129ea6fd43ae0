// kvs-bench: measures the installed command against the floor programs in a
// throwaway device sandbox (the one the end-to-end tests use), and writes the
// raw figures of every run as JSON, which bench/report.py turns into the
// tables of the results and judges against the targets.
//
//   kvs-bench --binary PATH --tools DIR --data DIR --work DIR --raw FILE
//             [--sizes N,N,...] [--runs N]
//
// --tools is the build directory of bench/ (the floors and kvs-bench-spawn),
// --data holds one directory per channel count as kvs-bench-gen writes it,
// --work receives the callgrind and strace output of every measured run,
// --raw the figures.
//
// For every size and each of three states (target in sync, one value changed,
// no target) every program is run:
//   - --runs times for wall time and peak RSS, the programs taking turns;
//   - once under callgrind for the instruction count;
//   - once under strace for the system calls by kind and the files created.
// Every run of the command is checked: exit status 0, the expected log
// lines, the bytes it left in /etc/kestrune. A failed check, a program that
// does not exit 0 or a tool whose output cannot be read stops the benchmark
// with status 1. A missed speed target does not: it shows in the report.

#include "bench_files.h"
#include "expected_settings.h"
#include "files.h"
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "kvs-bench: %s\n", why.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------------------
// Files

// A file the benchmark cannot do without: a failure stops it.
std::string read_or_die(const std::string &path)
{
    std::optional<std::string> bytes = files::read(path);
    if (!bytes)
        die("cannot read " + path);
    return *std::move(bytes);
}

void write_or_die(const std::string &path, const std::string &bytes)
{
    std::string why;
    if (!files::write(path, bytes, &why))
        die("cannot write " + path + ": " + why);
}

std::string find_in_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    die(name + " not found in PATH");
}

// ---------------------------------------------------------------------------
// Running one program

std::string wait_status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Every measured program gets this environment and nothing else, so that the
// figures do not depend on the shell the benchmark was started from.
char kPathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char *kEnvironment[] = {kPathVariable, nullptr};

struct Spawned {
    pid_t pid = -1; // of the program itself
    long long wall_ns = 0;
    long maxrss_kb = 0;
    int status = -1;
    std::vector<std::string> datagrams;
};

class Runner {
public:
    // The measured programs run on processor cpu.
    Runner(std::string spawn_path, int log_fd, std::size_t cpu)
        : spawn_path_(std::move(spawn_path)), log_fd_(log_fd), cpu_(cpu)
    {
    }

    // Runs argv through kvs-bench-spawn, draining /dev/log meanwhile: the
    // socket's queue is short, and a full one blocks the program's syslog().
    Spawned run(const std::vector<std::string> &argv) const
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            die(std::string("pipe: ") + strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, report[1], 3);

        std::vector<std::string> words = {spawn_path_, "3", std::to_string(cpu_)};
        words.insert(words.end(), argv.begin(), argv.end());
        std::vector<char *> pointers;
        for (std::string &word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);

        Spawned result;
        pid_t launcher = -1;
        const int rc = posix_spawn(&launcher, spawn_path_.c_str(), &actions, nullptr,
                                   pointers.data(), kEnvironment);
        posix_spawn_file_actions_destroy(&actions);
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
        sandbox::drain(log_fd_, &result.datagrams);

        if (!WIFEXITED(launcher_status) || WEXITSTATUS(launcher_status) != 0 ||
            std::sscanf(line.c_str(), "%d %lld %ld %d", &result.pid, &result.wall_ns,
                        &result.maxrss_kb, &result.status) != 4)
            die("kvs-bench-spawn failed for " + argv[0]);
        return result;
    }

    // Whatever an earlier run left queued on /dev/log.
    void discard_stale_log() const
    {
        std::vector<std::string> stale;
        sandbox::drain(log_fd_, &stale);
    }

private:
    std::string spawn_path_;
    int log_fd_;
    std::size_t cpu_;
};

// The processors for the programs and for the benchmark itself: the last one
// it may use for the programs, another one, where there is one, for itself, so
// that draining /dev/log does not take the programs' processor.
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
    return {cpus.back(), cpus.front()};
}

// ---------------------------------------------------------------------------
// What is measured

enum class State { InSync, Changed, Fresh };
const State kStates[] = {State::InSync, State::Changed, State::Fresh};

// The state's name in messages and in the raw figures.
const char *state_tag(State state)
{
    switch (state) {
    case State::InSync:
        return "in-sync";
    case State::Changed:
        return "changed";
    case State::Fresh:
        return "fresh";
    }
    return "?";
}

struct Program {
    std::string name;
    std::string path;
    bool is_command;
};

// The files of one size, as kvs-bench-gen wrote them.
struct Size {
    int channels = 0;
    std::string defaults, overrides, in_sync, changed;
};

struct Figures {
    std::vector<long long> wall_ns;
    std::vector<long> rss_kb;
    long long instructions = -1;
    std::map<std::string, long> syscalls; // by kind
    long syscalls_total = -1;
    long files_created = -1;
};

using Key = std::tuple<int, State, std::string>; // channels, state, program
std::map<Key, Figures> results;

void prepare(const Size &size, State state)
{
    sandbox::reset();
    write_or_die(sandbox::DEFAULTS, size.defaults);
    write_or_die(sandbox::OVERRIDES, size.overrides);
    if (state != State::Fresh)
        write_or_die(sandbox::TARGET, state == State::InSync ? size.in_sync : size.changed);
}

// The checks of one run of the command. pid is the process that must have
// logged, or -1 under a tool that runs the command in a child of its own.
void check_command_run(const Size &size, State state, const Spawned &run, pid_t pid,
                       const std::optional<files::Stamp> &before, const std::string &what)
{
    const std::string where =
        what + ", " + std::to_string(size.channels) + " channels, " + state_tag(state) + ": ";
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        die(where + wait_status_text(run.status));

    std::vector<sandbox::SyslogRecord> records;
    for (const std::string &datagram : run.datagrams) {
        const auto record = sandbox::parse_record(datagram);
        if (!record)
            die(where + "unparsable datagram: " + datagram);
        if (record->identity != "kestrune-video-sync" || (pid >= 0 && record->pid != pid))
            die(where + "logged under another name or PID: " + datagram);
        records.push_back(*record);
    }
    auto expect_line = [&](std::size_t i, int severity, const std::string &text) {
        if (i >= records.size())
            die(where + "missing log line \"" + text + "\"");
        if (records[i].priority != (LOG_LOCAL4 | severity) || records[i].text != text)
            die(where + "log line " + std::to_string(i) + " is <" +
                std::to_string(records[i].priority) + "> \"" + records[i].text + "\", expected \"" +
                text + "\"");
    };
    const std::string target = sandbox::TARGET;
    std::size_t line = 0;
    switch (state) {
    case State::InSync:
        expect_line(line++, LOG_INFO, target + " is in sync");
        break;
    case State::Changed:
        if (records.empty() || records[0].priority != (LOG_LOCAL4 | LOG_DEBUG) ||
            records[0].text.rfind(std::string("Updated '") + bench_files::kChangedKey + "' from " +
                                      bench_files::kChangedValue + " to ",
                                  0) != 0)
            die(where + "the first log line is not the one update");
        line = 1;
        expect_line(line++, LOG_INFO, "Writing " + target);
        expect_line(line++, LOG_DEBUG, "Done fdatasync " + target);
        break;
    case State::Fresh: {
        const std::size_t settings =
            std::size(expected_common_settings) +
            std::size(expected_channel_settings) * static_cast<std::size_t>(size.channels);
        for (; line < settings; line++)
            if (line >= records.size() || records[line].priority != (LOG_LOCAL4 | LOG_DEBUG) ||
                records[line].text.rfind("Initializing '", 0) != 0)
                die(where + "expected " + std::to_string(settings) +
                    " initialisation messages, line " + std::to_string(line) + " is not one");
        expect_line(line++, LOG_INFO, "Writing " + target);
        expect_line(line++, LOG_DEBUG, "Done fdatasync " + target);
        expect_line(line++, LOG_DEBUG, "Done fdatasync " + std::string(sandbox::TARGET_DIR));
        break;
    }
    }
    if (records.size() != line)
        die(where + std::to_string(records.size()) + " log lines, expected " +
            std::to_string(line) + "; the extra one: " + records[line].text);

    if (files::read(target) != size.in_sync)
        die(where + "the target file does not hold what the master gives");
    if (files::list(sandbox::TARGET_DIR) != std::vector<std::string>{"video.conf"})
        die(where + "other files than video.conf in " + sandbox::TARGET_DIR);
    if (state == State::InSync && files::stamp_of(sandbox::TARGET) != before)
        die(where + "the target was replaced or touched although it was in sync");
}

void check_floor_run(const Spawned &run, const std::string &what)
{
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        die(what + ": " + wait_status_text(run.status));
    if (!run.datagrams.empty())
        die(what + ": a floor logged something");
}

long long callgrind_instructions(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::atoll(line.c_str() + line.find(':') + 1);
    die("no instruction count in " + path);
}

// strace -C -U name,calls output: the trace, one call a line, then the
// summary: a header, a ruler, "NAME CALLS" rows, a ruler and a "total" row.
// The trace gives the entries the program created: opens with O_CREAT that
// succeeded, and the calls that make a directory, a node or a link.
void read_strace(const std::string &path, Figures *figures)
{
    static const char *const creating[] = {"creat(", "mkdir(",  "mkdirat(", "mknod(",    "mknodat(",
                                           "link(",  "linkat(", "symlink(", "symlinkat("};
    std::ifstream in(path);
    std::string line;
    int rulers = 0;
    figures->files_created = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of("- ") == std::string::npos) {
            rulers++;
            continue;
        }
        if (rulers == 0) {
            const bool failed = line.find(") = -1 ") != std::string::npos;
            bool creates = (line.rfind("open(", 0) == 0 || line.rfind("openat(", 0) == 0) &&
                           line.find("O_CREAT") != std::string::npos;
            for (const char *call : creating)
                creates = creates || line.rfind(call, 0) == 0;
            if (creates && !failed)
                figures->files_created++;
            continue;
        }
        std::istringstream words(line);
        std::string name;
        long calls = -1;
        if (!(words >> name >> calls))
            continue;
        if (rulers == 1)
            figures->syscalls[name] = calls;
        else if (name == "total")
            figures->syscalls_total = calls;
    }
    if (rulers != 2 || figures->syscalls_total < 0)
        die("no system call summary in " + path);
}

struct Options {
    std::string binary, tools, data, work, raw;
    std::vector<int> sizes = {2, 8, 64, 1024};
    int runs = 21;
};

void measure(const Runner &runner, const Options &options, const std::vector<Program> &programs,
             const Size &size)
{
    const std::string valgrind = find_in_path("valgrind");
    const std::string strace = find_in_path("strace");
    for (State state : kStates) {
        std::fprintf(stderr, "kvs-bench: %d channels, %s\n", size.channels, state_tag(state));
        const std::string tag = std::to_string(size.channels) + "." + state_tag(state);
        auto one_run = [&](const Program &program, const std::vector<std::string> &argv,
                           const std::string &what, bool own_pid) {
            prepare(size, state);
            runner.discard_stale_log();
            const std::optional<files::Stamp> before = files::stamp_of(sandbox::TARGET);
            const Spawned run = runner.run(argv);
            if (program.is_command)
                check_command_run(size, state, run, own_pid ? run.pid : -1, before, what);
            else
                check_floor_run(run, what);
            return run;
        };

        // Wall time and peak RSS: the programs take turns, each round starting
        // one further along, so that no program always follows the same one.
        for (int round = 0; round < options.runs; round++)
            for (std::size_t i = 0; i < programs.size(); i++) {
                const Program &program =
                    programs[(i + static_cast<std::size_t>(round)) % programs.size()];
                const Spawned run = one_run(program, {program.path}, program.name, true);
                Figures &f = results[{size.channels, state, program.name}];
                f.wall_ns.push_back(run.wall_ns);
                f.rss_kb.push_back(run.maxrss_kb);
            }

        for (const Program &program : programs) {
            const std::string out = options.work + "/callgrind." + tag + "." + program.name;
            one_run(
                program,
                {valgrind, "--tool=callgrind", "-q", "--callgrind-out-file=" + out, program.path},
                program.name + " under callgrind", true);
            results[{size.channels, state, program.name}].instructions =
                callgrind_instructions(out);
        }

        for (const Program &program : programs) {
            const std::string out = options.work + "/strace." + tag + "." + program.name;
            one_run(program, {strace, "-C", "-U", "name,calls", "-o", out, program.path},
                    program.name + " under strace", false);
            read_strace(out, &results[{size.channels, state, program.name}]);
        }
    }
}

// ---------------------------------------------------------------------------
// Output: the raw figures, which bench/report.py turns into the tables and
// judges against the targets.

// A JSON string of text, which here holds only program, library and system
// call names.
std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

template <typename T>
std::string json_list(const std::vector<T> &values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i > 0)
            out += ", ";
        if constexpr (std::is_same_v<T, std::string>)
            out += json_string(values[i]);
        else
            out += std::to_string(values[i]);
    }
    return out + "]";
}

std::string raw_figures(const Options &options, const std::vector<Program> &programs,
                        const std::vector<std::string> &needed)
{
    std::vector<std::string> names, states;
    for (const Program &p : programs)
        names.push_back(p.name);
    for (State s : kStates)
        states.push_back(state_tag(s));
    std::string out = "{\n  \"runs\": " + std::to_string(options.runs) +
                      ",\n  \"sizes\": " + json_list(options.sizes) +
                      ",\n  \"states\": " + json_list(states) +
                      ",\n  \"programs\": " + json_list(names) +
                      ",\n  \"needed\": " + json_list(needed) + ",\n  \"figures\": [";
    bool first = true;
    for (const auto &[key, f] : results) {
        const auto &[channels, state, program] = key;
        std::string syscalls;
        for (const auto &[name, calls] : f.syscalls)
            syscalls +=
                (syscalls.empty() ? "" : ", ") + json_string(name) + ": " + std::to_string(calls);
        out += std::string(first ? "" : ",") + "\n    {\"channels\": " + std::to_string(channels) +
               ", \"state\": " + json_string(state_tag(state)) +
               ", \"program\": " + json_string(program) +
               ", \"instructions\": " + std::to_string(f.instructions) +
               ", \"wall_ns\": " + json_list(f.wall_ns) + ", \"rss_kb\": " + json_list(f.rss_kb) +
               ", \"syscalls\": {" + syscalls +
               "}, \"syscalls_total\": " + std::to_string(f.syscalls_total) +
               ", \"files_created\": " + std::to_string(f.files_created) + "}";
        first = false;
    }
    return out + "\n  ]\n}\n";
}

std::vector<std::string> needed_entries(const std::string &binary)
{
    std::vector<std::string> needed;
    const std::string command = "readelf -d '" + binary + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        die("cannot run readelf");
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        const char *open = std::strstr(line, "(NEEDED)");
        if (!open)
            continue;
        const char *left = std::strchr(open, '['), *right = std::strrchr(open, ']');
        if (left && right && right > left)
            needed.emplace_back(left + 1, right);
    }
    if (pclose(pipe) != 0 || needed.empty())
        die("readelf found no NEEDED entries in " + binary);
    return needed;
}

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            die("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--binary")
            o.binary = value;
        else if (arg == "--tools")
            o.tools = value;
        else if (arg == "--data")
            o.data = value;
        else if (arg == "--work")
            o.work = value;
        else if (arg == "--raw")
            o.raw = value;
        else if (arg == "--runs")
            o.runs = std::atoi(value.c_str());
        else if (arg == "--sizes") {
            o.sizes.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ','))
                o.sizes.push_back(std::atoi(item.c_str()));
        } else
            die("unknown option " + arg);
    }
    if (o.binary.empty() || o.tools.empty() || o.data.empty() || o.work.empty() || o.raw.empty() ||
        o.runs < 1 || o.sizes.empty())
        die("usage: kvs-bench --binary PATH --tools DIR --data DIR --work DIR --raw FILE "
            "[--sizes N,...] [--runs N]");
    for (int n : o.sizes)
        if (n < 1)
            die("bad size in --sizes");
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse_options(argc, argv);
    const std::vector<Program> programs = {
        {"f_noop", options.tools + "/f_noop", false},
        {"f_glib", options.tools + "/f_glib", false},
        {"f_parse", options.tools + "/f_parse", false},
        {"f_typed", options.tools + "/f_typed", false},
        {"command", options.binary, true},
    };
    for (const Program &p : programs)
        if (access(p.path.c_str(), X_OK) != 0)
            die("not executable: " + p.path);
    const std::vector<std::string> needed = needed_entries(options.binary);

    std::vector<Size> sizes;
    for (int n : options.sizes) {
        const std::string dir = options.data + "/" + std::to_string(n);
        sizes.push_back({n, read_or_die(dir + "/" + bench_files::kDefaults),
                         read_or_die(dir + "/" + bench_files::kOverrides),
                         read_or_die(dir + "/" + bench_files::kInSync),
                         read_or_die(dir + "/" + bench_files::kChanged)});
    }

    // The programs' files land in the sandbox's tmpfs with the modes the
    // device has.
    umask(022);
    std::string why;
    const int log_fd = sandbox::enter(&why);
    if (log_fd < 0)
        die("cannot make the sandbox: " + why);
    const auto [program_cpu, own_cpu] = choose_processors();
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(own_cpu, &own);
    if (sched_setaffinity(0, sizeof own, &own) != 0)
        die(std::string("sched_setaffinity: ") + strerror(errno));
    const Runner runner(options.tools + "/kvs-bench-spawn", log_fd, program_cpu);
    for (const Size &size : sizes)
        measure(runner, options, programs, size);

    write_or_die(options.raw, raw_figures(options, programs, needed));
    return 0;
}
