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
// no target) every program is run (spawn_run.h):
//   - --runs times for wall time and peak RSS, the programs taking turns;
//   - once under callgrind for the instruction count;
//   - once under strace for the system calls by kind and the files created
//     (tool_output.h).
// Every run of the command is checked: exit status 0, the expected log
// lines, the bytes it left in /etc/kestrune. A failed check, a program that
// does not exit 0 or a tool whose output cannot be read stops the benchmark
// with status 1. A missed speed target does not: it shows in the report. The
// raw figures are written in one place (raw_figures.h).

#include "bench_files.h"
#include "command_log.h"
#include "fatal.h"
#include "files.h"
#include "master_text.h"
#include "raw_figures.h"
#include "sandbox.h"
#include "spawn_run.h"
#include "tool_output.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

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

// A tool the benchmark runs its programs under.
std::string find_tool(const char *name)
{
    g_autofree gchar *path = g_find_program_in_path(name);
    if (!path)
        die(std::string(name) + " not found in PATH");
    return path;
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
    // What a fresh run logs (expected_fresh_lines), worked out once.
    std::vector<command_log::Line> fresh_lines;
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

// What a run that writes the target from nothing logs: every setting
// initialised to the value the generated target holds, the write and both
// flushes (command_log.h).
std::vector<command_log::Line> expected_fresh_lines(const Size &size)
{
    g_autoptr(GKeyFile) target = g_key_file_new();
    if (!g_key_file_load_from_data(target, size.in_sync.data(), size.in_sync.size(),
                                   G_KEY_FILE_NONE, nullptr))
        die("the generated target of " + std::to_string(size.channels) +
            " channels does not parse");
    master_text::Master master;
    master.channels = size.channels;
    master.channel_value = [&target](const ExpectedSetting &setting, int index) {
        const std::string group = "VideoChannel " + std::to_string(index);
        g_autofree gchar *value =
            g_key_file_get_value(target, group.c_str(), setting.target_key, nullptr);
        if (!value)
            die("the generated target has no " + group + "/" + setting.target_key);
        return std::string(value);
    };
    return command_log::fresh_run_lines(master);
}

// The checks of one run of the command. pid is the process that must have
// logged, or -1 under a tool that runs the command in a child of its own.
void check_command_run(const Size &size, State state, const Spawned &run, pid_t pid,
                       const std::optional<files::Stamp> &before, const std::string &what)
{
    using command_log::Line;
    const std::string where =
        what + ", " + std::to_string(size.channels) + " channels, " + state_tag(state) + ": ";
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        die(where + wait_status_text(run.status));

    std::vector<sandbox::SyslogRecord> records;
    for (const std::string &datagram : run.datagrams) {
        const auto record = sandbox::parse_record(datagram);
        if (!record)
            die(where + "unparsable datagram: " + datagram);
        if (record->identity != command_log::kIdentity || (pid >= 0 && record->pid != pid))
            die(where + "logged under another name or PID: " + datagram);
        records.push_back(*record);
    }
    const std::vector<Line> lines = command_log::lines_of(records);

    std::vector<Line> expected;
    switch (state) {
    case State::InSync:
        expected = {command_log::kInSync};
        break;
    case State::Changed: {
        // The one update, from the changed value to what the master gives.
        const std::string update = std::string("Updated '") + bench_files::kChangedKey + "' from " +
                                   bench_files::kChangedValue + " to ";
        if (lines.empty() || lines[0].priority != (LOG_LOCAL4 | LOG_DEBUG) ||
            lines[0].text.rfind(update, 0) != 0)
            die(where + "the first log line is not the one update");
        expected = {lines[0], command_log::kWriting, command_log::kFileDone};
        break;
    }
    case State::Fresh:
        expected = size.fresh_lines;
        break;
    }
    for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); i++) {
        if (i >= lines.size())
            die(where + std::to_string(lines.size()) + " log lines, expected " +
                std::to_string(expected.size()) + "; the first missing one: " + expected[i].text);
        if (i >= expected.size())
            die(where + std::to_string(lines.size()) + " log lines, expected " +
                std::to_string(expected.size()) + "; the first extra one: " + lines[i].text);
        if (lines[i] != expected[i])
            die(where + "log line " + std::to_string(i) + " is <" +
                std::to_string(lines[i].priority) + "> \"" + lines[i].text + "\", expected <" +
                std::to_string(expected[i].priority) + "> \"" + expected[i].text + "\"");
    }

    if (files::read(sandbox::TARGET) != size.in_sync)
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

struct Options {
    std::string binary, tools, data, work, raw;
    std::vector<int> sizes = {2, 8, 64, 1024};
    int runs = 21;
};

void measure(const Runner &runner, const Options &options, const std::vector<Program> &programs,
             const Size &size)
{
    const std::string valgrind = find_tool("valgrind");
    const std::string strace = find_tool("strace");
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
            const std::optional<long long> instructions = callgrind_instructions(out);
            if (!instructions)
                die("no instruction count in " + out);
            results[{size.channels, state, program.name}].instructions = *instructions;
        }

        for (const Program &program : programs) {
            const std::string out = options.work + "/strace." + tag + "." + program.name;
            one_run(program, {strace, "-C", "-U", "name,calls", "-o", out, program.path},
                    program.name + " under strace", false);
            const std::optional<SystemCalls> calls = read_strace(out);
            if (!calls)
                die("no system call summary in " + out);
            results[{size.channels, state, program.name}].syscalls = *calls;
        }
    }
}

// The raw figures of every run, for bench/report.py.
RawFigures raw_figures(const Options &options, const std::vector<Program> &programs,
                       const std::vector<std::string> &needed)
{
    RawFigures raw;
    raw.runs = options.runs;
    raw.sizes = options.sizes;
    for (State s : kStates)
        raw.states.push_back(state_tag(s));
    for (const Program &p : programs)
        raw.programs.push_back(p.name);
    raw.needed = needed;
    for (const auto &[key, f] : results) {
        const auto &[channels, state, program] = key;
        raw.entries.push_back({channels, state_tag(state), program, f});
    }
    return raw;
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
        Size size;
        size.channels = n;
        size.defaults = read_or_die(dir + "/" + bench_files::kDefaults);
        size.overrides = read_or_die(dir + "/" + bench_files::kOverrides);
        size.in_sync = read_or_die(dir + "/" + bench_files::kInSync);
        size.changed = read_or_die(dir + "/" + bench_files::kChanged);
        size.fresh_lines = expected_fresh_lines(size);
        sizes.push_back(std::move(size));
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

    if (!write_raw_figures(options.raw, raw_figures(options, programs, needed), &why))
        die("cannot write " + options.raw + ": " + why);
    return 0;
}
