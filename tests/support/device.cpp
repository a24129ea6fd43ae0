/*
 * Prepares the files a run of the command starts from, runs it plain, traced or killed, and judges
 * the target it leaves. run_tests_in_sandbox reads the options and forks a child, which enters the
 * sandbox and runs the tests; env carries the options and the syslog descriptor to them. rewrite
 * and traced_calls do their runs once per kind of old target and cache the results. Those first
 * calls reset the sandbox, so a test fetches both before it calls restore for its own run.
 */
#include "device.h"

#include "expected_settings.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace device {

// Filled from environment variables and options before the fork; log_fd and why are set later, in
// the child alone, so the parent does not see them.
Environment env;

void install_file(const std::string &path, const std::string &bytes)
{
    std::string why;
    // ASSERT_TRUE leaves just this function, so a caller goes on after a failed write, with the
    // fatal failure recorded against the test.
    ASSERT_TRUE(files::write(path, bytes, &why)) << why;
}

namespace {

// Records every entry below dir (named from label on) but skip and what is
// below it.
void record_tree(const std::string &dir, const std::string &label, const std::string &skip,
                 std::map<std::string, std::string> *out)
{
    for (const std::string &name : files::list(dir)) {
        const std::string path = dir + "/" + name;
        // Paths are compared whole, so an empty skip matches nothing and the complete tree is
        // recorded.
        if (path == skip)
            continue;
        // lstat describes a symbolic link itself, so the walk does not follow links out of the
        // tree. An entry that cannot be examined is left out.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // Mode and modification time to the nanosecond go in beside the contents, so a file
        // rewritten with the same bytes still shows up when two records are compared.
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) +
                           "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            what += " " + files::read(path).value_or("<unreadable>");
        (*out)[label + "/" + name] = what;
        if (S_ISDIR(st.st_mode))
            record_tree(path, label + "/" + name, skip, out);
    }
}

} // namespace

std::map<std::string, std::string> written_outside_target_dir()
{
    std::map<std::string, std::string> entries;
    // Labels replace the upper directories' real paths, so the keys read as the device's own
    // paths, such as /etc/name.
    record_tree(sandbox::ETC_UPPER, "/etc", std::string(sandbox::ETC_UPPER) + "/kestrune",
                &entries);
    record_tree(sandbox::SHARE_UPPER, "/usr/share", "", &entries);
    return entries;
}

void PrintTo(const Line &line, std::ostream *os)
{
    std::string text = line.text;
    if (text.size() > 200)
        text = text.substr(0, 200) + "... (" + std::to_string(line.text.size()) + " bytes)";
    *os << "<" << line.priority << "> \"" << text << "\"";
}

Line debug(const std::string &text)
{
    return {LOG_LOCAL4 | LOG_DEBUG, text};
}
Line info(const std::string &text)
{
    return {LOG_LOCAL4 | LOG_INFO, text};
}
Line warning(const std::string &text)
{
    return {LOG_LOCAL4 | LOG_WARNING, text};
}

std::vector<Line> lines_of(const sandbox::Run &run)
{
    std::vector<Line> out;
    for (const sandbox::SyslogRecord &record : run.records)
        out.push_back({record.priority, record.text});
    return out;
}

std::vector<Line> warnings_of(const std::vector<Line> &lines)
{
    std::vector<Line> out;
    for (const Line &line : lines)
        if ((line.priority & LOG_PRIMASK) <= LOG_WARNING)
            out.push_back(line);
    return out;
}

bool contains(const std::vector<Line> &lines, const Line &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<Line> lines_up_to(const std::vector<Line> &lines, const Line &last)
{
    const auto end = std::find(lines.begin(), lines.end(), last);
    return std::vector<Line>(lines.begin(), end == lines.end() ? end : end + 1);
}

std::vector<Line> masked(std::vector<Line> lines, const std::string &path)
{
    for (Line &line : lines)
        line.text = glib_reasons::mask_temporary(line.text, path);
    return lines;
}

namespace {

// A value of the setting's type that differs from its sample for the
// channel at index: what a device's overrides put there.
std::string other_value(const ExpectedSetting &setting, int index)
{
    // The result keeps the type and always differs from the sample: true becomes false, an integer
    // 25 becomes 26, and other text gains a suffix. This is what makes the overrides force a
    // rewrite of a target built from the defaults.
    const std::string sample = setting.sample[index];
    if (setting.type == G_TYPE_BOOLEAN)
        return sample == "true" ? "false" : "true";
    if (setting.type == G_TYPE_INT)
        return std::to_string(std::stoll(sample) + 1);
    return sample + "-local";
}

// The settings the sample overrides change, by channel index.
const std::vector<std::pair<int, const char *>> kOverridden = {
    {0, "FramesPerSecond"}, {0, "RcMaxBitrate"},  {0, "ZStrength"},
    {1, "Resolution"},      {1, "MirrorEnabled"},
};

} // namespace

std::string sample_defaults()
{
    // Besides the settings, a key and a group that are not copied: the
    // master holds more than video.conf wants.
    std::string text = "# ortavel master configuration: shipped defaults.\n"
                       "\n[Common]\n";
    // A common setting without a sample is written as 2, so each one has a value in the master.
    for (const ExpectedSetting &s : expected_common_settings)
        text += std::string(s.master_key) + "=" + (s.sample[0] ? s.sample[0] : "2") + "\n";
    text += "DeviceName=kestrune-cam\n"
            "\n[Network]\nHttpPort=80\nRtspPort=554\n";
    for (int index = 0; index < 2; index++) {
        // Channel groups in the master count from 1 while the samples count from 0: index 0 is
        // written under [Channel 1].
        text += "\n[Channel " + std::to_string(index + 1) + "]\n";
        for (const ExpectedSetting &s : expected_channel_settings)
            text += std::string(s.master_key) + "=" + s.sample[index] + "\n";
    }
    return text;
}

std::string sample_overrides()
{
    std::string text = "# ortavel master configuration: this device's overrides.\n";
    // No channel has index -1, so the first pair always writes a header. The table as it stands
    // gives three keys under [Channel 1] and two under [Channel 2].
    int group = -1;
    for (const auto &[index, key] : kOverridden) {
        if (index != group)
            text += "\n[Channel " + std::to_string(index + 1) + "]\n";
        group = index;
        const ExpectedSetting *setting = find_expected_setting(key);
        EXPECT_NE(setting, nullptr) << "no expected setting " << key;
        if (setting)
            text += std::string(key) + "=" + other_value(*setting, index) + "\n";
    }
    return text;
}

void install_master(const std::string &defaults, const std::string &overrides)
{
    install_file(kDefaults, defaults);
    install_file(kOverrides, overrides);
}

void install_target(const TargetState &target)
{
    // An empty optional means that no target exists, which differs from a target of zero bytes:
    // the first removes the file, the second writes an empty one.
    if (target)
        install_file(kTarget, *target);
    else
        unlink(kTarget.c_str());
}

const std::string &stale_target()
{
    // The lambda runs once per process, at the first call. It runs the command with empty
    // overrides, so the bytes are valid but out of step with the full sample master. It resets the
    // sandbox before and after, wiping whatever the caller had installed.
    static const std::string stale = [] {
        sandbox::reset();
        install_master(sample_defaults(), "");
        run_command();
        const std::optional<std::string> bytes = files::read(kTarget);
        EXPECT_TRUE(bytes) << "the run from the defaults alone wrote no target";
        sandbox::reset();
        return bytes.value_or("");
    }();
    return stale;
}

std::string malformed(const std::string &target)
{
    std::string text = target;
    // The bad line goes right before this group, so the lines ahead of it and after it stay as the
    // command wrote them. If the group is missing, the line goes at the end and the test is marked
    // failed.
    const std::size_t second_channel = text.find("[VideoChannel 1]");
    EXPECT_NE(second_channel, std::string::npos);
    text.insert(second_channel == std::string::npos ? text.size() : second_channel,
                "this line is not a key file line\n");
    return text;
}

std::string name_of(OldTarget old)
{
    switch (old) {
    case OldTarget::Stale:
        return "stale";
    case OldTarget::Absent:
        return "absent";
    case OldTarget::Malformed:
        return "malformed";
    }
    // Reached just for a value outside the enum, as the switch covers each named one.
    return "?";
}

namespace {

TargetState old_state(OldTarget old)
{
    switch (old) {
    case OldTarget::Stale:
        return stale_target();
    case OldTarget::Absent:
        return std::nullopt;
    case OldTarget::Malformed:
        return malformed(stale_target());
    }
    return std::nullopt;
}

Rewrite make_rewrite(OldTarget old)
{
    Rewrite made;
    made.kind = old;
    // Must come before restore: working out the old state may run the command and reset the
    // sandbox through stale_target.
    made.old_target = old_state(old);
    restore(made);
    made.lines = lines_of(run_command());
    made.new_target = files::read(kTarget).value_or("");
    // Later checks tell old from new by content, so the two must differ.
    EXPECT_NE(made.old_target, made.new_target) << name_of(old) << ": the run must rewrite";
    // A second run over the new target must log the in-sync line and nothing else, which shows
    // that the first run's result is final and not rewritten each time.
    EXPECT_EQ(lines_of(run_command()), std::vector<Line>{kInSync})
        << name_of(old) << ": the rewritten target must be in step";
    return made;
}

std::vector<syscalls::Call> trace_rewrite(const Rewrite &rewrite)
{
    restore(rewrite);
    const syscalls::TracedRun traced = syscalls::run_traced(env.command.binary, {}, env.log_fd);
    EXPECT_TRUE(WIFEXITED(traced.run.wait_status) && WEXITSTATUS(traced.run.wait_status) == 0)
        << "the traced run failed: wait status " << traced.run.wait_status;
    // The recorded calls serve as points to kill or fail in later runs, so they count only if the
    // traced run logged and wrote the same as the plain one.
    EXPECT_EQ(lines_of(traced.run), rewrite.lines) << "tracing changed the run";
    EXPECT_EQ(files::read(kTarget), rewrite.new_target) << "tracing changed the run";
    return traced.calls;
}

} // namespace

const Rewrite &rewrite(OldTarget old)
{
    // Map nodes do not move when others are added, so a returned reference stays valid for the
    // rest of the process.
    static std::map<OldTarget, Rewrite> made;
    auto found = made.find(old);
    if (found == made.end())
        found = made.emplace(old, make_rewrite(old)).first;
    return found->second;
}

const std::vector<syscalls::Call> &traced_calls(const Rewrite &rewrite)
{
    static std::map<OldTarget, std::vector<syscalls::Call>> traced;
    // The key is the kind alone, so the argument should come from rewrite(): a hand-altered
    // Rewrite of the same kind would get the calls cached for that kind.
    auto found = traced.find(rewrite.kind);
    if (found == traced.end())
        found = traced.emplace(rewrite.kind, trace_rewrite(rewrite)).first;
    return found->second;
}

std::vector<syscalls::Call> crash_points(const Rewrite &rewrite)
{
    return syscalls::calls_touching(traced_calls(rewrite), kTargetDir);
}

void restore(const Rewrite &rewrite)
{
    // The reset comes first, as it would otherwise wipe the files installed after it.
    sandbox::reset();
    install_master(sample_defaults(), sample_overrides());
    install_target(rewrite.old_target);
}

sandbox::Run run_command(const std::optional<std::vector<std::string>> &argv,
                         const std::string &identity, const std::vector<std::string> &wrapper)
{
    // A copy, so that the wrapper applies to this run alone. The wrapper's words go ahead of the
    // runner's, which makes it the outermost program.
    sandbox::Command command = env.command;
    command.runner.insert(command.runner.begin(), wrapper.begin(), wrapper.end());
    sandbox::Run result = sandbox::run(command, argv, env.log_fd);
    // The checks here are EXPECTs because ASSERT cannot be used in a function that returns a
    // value; the result is handed back even when one fails.
    EXPECT_TRUE(WIFEXITED(result.wait_status)) << "wait status " << result.wait_status;
    EXPECT_EQ(WEXITSTATUS(result.wait_status), 0);
    // Fewer records than datagrams means that some message could not be parsed.
    EXPECT_EQ(result.records.size(), result.datagrams.size()) << "unparsable datagrams";
    for (const sandbox::SyslogRecord &record : result.records) {
        EXPECT_EQ(record.identity, identity) << record.text;
        EXPECT_EQ(record.pid, result.pid) << record.text;
    }
    return result;
}

std::string garbage(std::size_t size, unsigned seed, bool with_nul)
{
    std::mt19937 random(seed);
    // Zero is left out of the range unless asked for, so the bytes can then pass through code that
    // stops at a NUL. The fixed seed makes a failing case repeatable.
    std::uniform_int_distribution<int> byte(with_nul ? 0 : 1, 255);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(byte(random));
    return bytes;
}

void DeviceTest::SetUp()
{
    // A negative descriptor means that the sandbox could not be entered. Under CI that fails the
    // test, so missing coverage is noticed; elsewhere the test is skipped.
    if (env.log_fd < 0) {
        if (under_ci())
            FAIL() << "no sandbox under CI: " << env.why;
        GTEST_SKIP() << "no mount namespace here: " << env.why;
    }
    sandbox::reset();
    // Takes messages still queued from an earlier test off the socket and drops them, so they are
    // not counted as the next run's.
    std::vector<std::string> stale;
    sandbox::drain(env.log_fd, &stale);
}

void TracedDeviceTest::SetUp()
{
    DeviceTest::SetUp();
    // FAIL and GTEST_SKIP in the base SetUp return from that function alone, so its outcome must
    // be checked here before going on.
    if (!HasFatalFailure() && !IsSkipped())
        require_strace();
}

void DeviceTest::require_strace()
{
    if (syscalls::strace_available())
        return;
    if (under_ci())
        FAIL() << "strace is missing under CI";
    GTEST_SKIP() << "strace is not installed";
}

int failure_count()
{
    // Call it just while a test runs: current_test_info() is null outside one.
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

namespace {

std::vector<std::pair<std::string, long long>> &figures()
{
    static std::vector<std::pair<std::string, long long>> list;
    return list;
}

} // namespace

void add_figure(const std::string &name, long long value)
{
    // Values under one name add up and keep the place of their first use: adding 1 twice gives one
    // entry of 2.
    for (auto &figure : figures())
        if (figure.first == name) {
            figure.second += value;
            return;
        }
    figures().emplace_back(name, value);
}

namespace {

void write_figures()
{
    // With no file named or nothing counted, the file is not even created.
    if (env.figures.empty() || figures().empty())
        return;
    if (FILE *out = fopen(env.figures.c_str(), "a")) {
        for (const auto &[name, value] : figures())
            fprintf(out, "%s: %lld\n", name.c_str(), value);
        fclose(out);
    }
}

} // namespace

syscalls::TracedRun run_killed_at(const syscalls::Call &point)
{
    syscalls::TracedRun killed =
        syscalls::run_traced(env.command.binary, {"-e", syscalls::kill_at(point)}, env.log_fd);
    // Death by SIGKILL alone does not prove where the run stopped, so the trace is also checked
    // against the chosen call.
    EXPECT_TRUE(WIFSIGNALED(killed.run.wait_status) && WTERMSIG(killed.run.wait_status) == SIGKILL)
        << "wait status " << killed.run.wait_status;
    EXPECT_TRUE(syscalls::landed_kill(killed, point, kTarget))
        << "the run did not stop at that call; its last was "
        << (killed.calls.empty() ? "none" : killed.calls.back().line);
    return killed;
}

void PrintTo(TargetLeft left, std::ostream *os)
{
    switch (left) {
    case TargetLeft::Old:
        *os << "the old file";
        return;
    case TargetLeft::New:
        *os << "the new file";
        return;
    case TargetLeft::Absent:
        *os << "absent";
        return;
    case TargetLeft::Other:
        *os << "something else";
        return;
    }
    *os << "?";
}

TargetLeft target_left(const std::optional<std::string> &bytes, const Rewrite &rewrite)
{
    if (!bytes)
        return TargetLeft::Absent;
    if (*bytes == rewrite.new_target)
        return TargetLeft::New;
    // Compares two optionals: bytes holds a value here, so an old target that was absent cannot
    // match.
    if (bytes == rewrite.old_target)
        return TargetLeft::Old;
    return TargetLeft::Other;
}

bool old_or_new(TargetLeft left, const Rewrite &rewrite)
{
    // An absent target counts as the old state only if there was none before the run; otherwise
    // the run has lost the file.
    return left == TargetLeft::New || left == TargetLeft::Old ||
           (left == TargetLeft::Absent && !rewrite.old_target);
}

int run_tests_in_sandbox(int argc, char **argv, const char *program, pid_t *ret_child)
{
    *ret_child = -1;
    // Runs first because it removes GoogleTest's own options from argv, leaving the rest for the
    // loop below.
    testing::InitGoogleTest(&argc, argv);
    if (const char *figures = getenv("KVS_FIGURES"))
        env.figures = figures;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--binary=", 0) == 0) {
            // The tests run from "/" (below): the path must not be relative.
            g_autofree char *absolute = realpath(arg.substr(9).c_str(), nullptr);
            env.command.binary = absolute ? absolute : arg.substr(9);
        } else if (arg.rfind("--runner=", 0) == 0) {
            env.command.runner = sandbox::split_words(arg.substr(9));
        } else if (arg.rfind("--figures=", 0) == 0) {
            env.figures = arg.substr(10);
        }
    }
    // Read after the options, so a non-empty variable overrides --runner, whereas KVS_FIGURES
    // above gives way to --figures.
    if (const char *runner = getenv("KVS_E2E_RUNNER"); runner && *runner)
        env.command.runner = sandbox::split_words(runner);
    // Listing needs neither a binary nor a sandbox, so it is answered before both are required.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (env.command.binary.empty()) {
        fprintf(stderr, "usage: %s --binary=PATH [--runner=WORDS] [--figures=FILE]\n", program);
        return 2;
    }

    // strace's -y shows the working directory of every relative lookup: "/"
    // keeps it out of the target's directory.
    const pid_t child = fork();
    if (child == 0) {
        umask(022);
        if (chdir("/") != 0)
            _exit(1);
        // Entered in the child, so the parent stays outside the sandbox and just waits. A failure
        // does not stop the run here: each DeviceTest then fails or skips with the reason kept in
        // why.
        env.log_fd = sandbox::enter(&env.why);
        const int status = RUN_ALL_TESTS();
        // The figures were gathered in this process's memory, so they must be written before it
        // exits.
        write_figures();
        _exit(status);
    }
    *ret_child = child;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 1;
    // A child ended by a signal has no exit status and is reported as 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace device
