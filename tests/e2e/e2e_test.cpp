// End-to-end tests of the installed command: each run happens in a throwaway
// device sandbox with real master layers, a real target directory and a real
// /dev/log socket, and is judged by its exit status, what it sent to syslog
// and the bytes it left in /etc/kestrune.

#include "sandbox.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct Environment {
    sandbox::Command command;
    int log_fd = -1;
    std::string why;
} env;

// ---------------------------------------------------------------------------
// Fixtures: a master of N channels with realistic values, and the target file
// the key-file writer must produce from it. The key names are spelled out here
// independently of the product's tables, so a typo there shows up here.

struct Setting {
    const char *master_key;
    const char *target_key;
    char type; // 'i', 'b' or 's'
    const char *value;
};

const Setting kCommon[] = {
    {"NumChannels", "num-channels", 'i', nullptr}, // the channel count
    {"NumSources", "num-sources", 'i', "1"},
    {"SignedVideoSupported", "signed-video-supported", 'b', "false"},
};

const Setting kChannel[] = {
    {"ColorEnabled", "color-enabled", 'b', "true"},
    {"Compression", "compression", 'i', "30"},
    {"Duration", "duration", 'i', "0"},
    {"Enabled", "enabled", 'b', "true"},
    {"FrameSkipMode", "frame-skip-mode", 's', "drop"},
    {"FramesPerSecond", "frames-per-second", 'i', "25"},
    {"H264PsEnabled", "h264-ps-enabled", 'b', "false"},
    {"H264Profile", "h264-profile", 's', "high"},
    {"H265PsEnabled", "h265-ps-enabled", 'b', "false"},
    {"LayersEnabled", "layers-enabled", 'b', "true"},
    {"MirrorEnabled", "mirror-enabled", 'b', "false"},
    {"MpegPcount", "mpeg-pcount", 'i', "32"},
    {"NumFrames", "num-frames", 'i', "0"},
    {"Palette", "palette", 's', "YUV420"},
    {"RcAbrMaxBitrate", "rc-abr-max-bitrate", 'i', "8000"},
    {"RcAbrRetentionTime", "rc-abr-retention-time", 'i', "3600"},
    {"RcAbrTargetBitrate", "rc-abr-target-bitrate", 'i', "4000"},
    {"RcMaxBitrate", "rc-max-bitrate", 'i', "6000"},
    {"RcMode", "rc-mode", 's', "vbr"},
    {"RcPriority", "rc-priority", 's', "framerate"},
    {"Resolution", "resolution", 's', "1920x1080"},
    {"SignedVideoEnabled", "signed-video-enabled", 'b', "false"},
    {"Source", "source", 's', "sensor"},
    {"SquarePixelEnabled", "square-pixel-enabled", 'b', "false"},
    {"UserDataEnabled", "user-data-enabled", 'b', "false"},
    {"UserDataInterval", "user-data-interval", 'i', "1"},
    {"ZProfile", "z-profile", 's', "classic"},
    {"ZProfileLevel", "z-profile-level", 'i', "2"},
    {"ZChromaQPMode", "z-chroma-qp-mode", 's', "off"},
    {"ZFpsMode", "z-fps-mode", 's', "fixed"},
    {"ZGdr", "z-gdr", 's', "off"},
    {"ZGopMode", "z-gop-mode", 's', "dynamic"},
    {"ZMaxGopLength", "z-max-gop-length", 'i', "300"},
    {"ZMinFps", "z-min-fps", 's', "15"},
    {"ZStrength", "z-strength", 's', "medium"},
};

std::string value_of(const Setting &setting, int channels)
{
    return setting.value ? setting.value : std::to_string(channels);
}

std::string master_text(int channels)
{
    std::string text = "# shipped defaults\n[Common]\n";
    for (const Setting &s : kCommon)
        text += std::string(s.master_key) + "=" + value_of(s, channels) + "\n";
    for (int i = 1; i <= channels; i++) {
        text += "\n[Channel " + std::to_string(i) + "]\n";
        for (const Setting &s : kChannel)
            text += std::string(s.master_key) + "=" + s.value + "\n";
    }
    return text;
}

std::string target_group_text(const std::string &name, const Setting *begin, const Setting *end,
                              int channels)
{
    std::string text = "[" + name + "]\n";
    for (const Setting *s = begin; s != end; s++)
        text += std::string(s->target_key) + "=" + value_of(*s, channels) + "\n";
    return text;
}

std::string target_text(int channels)
{
    std::string text = target_group_text("Common", std::begin(kCommon), std::end(kCommon), channels);
    for (int i = 0; i < channels; i++)
        text += "\n" + target_group_text("VideoChannel " + std::to_string(i), std::begin(kChannel),
                                         std::end(kChannel), channels);
    return text;
}

// ---------------------------------------------------------------------------
// What syslog must receive.

struct Line {
    int priority;
    std::string text;
    bool operator==(const Line &o) const { return priority == o.priority && text == o.text; }
};

void PrintTo(const Line &line, std::ostream *os)
{
    *os << "<" << line.priority << "> \"" << line.text << "\"";
}

Line debug(const std::string &text) { return {LOG_LOCAL4 | LOG_DEBUG, text}; }
Line info(const std::string &text) { return {LOG_LOCAL4 | LOG_INFO, text}; }
Line warning(const std::string &text) { return {LOG_LOCAL4 | LOG_WARNING, text}; }

std::string initializing(const Setting &s, int channels)
{
    return "Initializing '" + std::string(s.master_key) + "' to " + value_of(s, channels);
}

std::vector<Line> initialising_lines(int channels)
{
    std::vector<Line> lines;
    for (const Setting &s : kCommon)
        lines.push_back(debug(initializing(s, channels)));
    for (int i = 0; i < channels; i++)
        for (const Setting &s : kChannel)
            lines.push_back(debug(initializing(s, channels)));
    return lines;
}

std::vector<Line> fresh_run_lines(int channels)
{
    std::vector<Line> lines = initialising_lines(channels);
    lines.push_back(info("Writing /etc/kestrune/video.conf"));
    lines.push_back(debug("Done fdatasync /etc/kestrune/video.conf"));
    lines.push_back(debug("Done fdatasync /etc/kestrune"));
    return lines;
}

// ---------------------------------------------------------------------------
// Files in the sandbox.

using sandbox::list_dir;
using sandbox::read_file;

void write_file(const std::string &path, const std::string &bytes)
{
    ASSERT_TRUE(sandbox::write_file(path, bytes)) << "cannot write " << path;
}

struct FileId {
    ino_t inode;
    timespec mtime;
};

FileId file_id(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}

void expect_same_file(const FileId &before, const FileId &after)
{
    EXPECT_EQ(before.inode, after.inode) << "the target was replaced";
    EXPECT_EQ(before.mtime.tv_sec, after.mtime.tv_sec) << "the target was modified";
    EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec) << "the target was modified";
}

// GLib's own wording of an error, so that the tests do not depend on it.
std::string read_error(const std::string &path)
{
    GError *error = nullptr;
    gchar *contents = nullptr;
    EXPECT_FALSE(g_file_get_contents(path.c_str(), &contents, nullptr, &error));
    g_free(contents);
    std::string text = error ? error->message : "";
    g_clear_error(&error);
    return text;
}

// ---------------------------------------------------------------------------

const std::vector<std::string> kBootArgv = {"/usr/sbin/kestrune-video-sync"};

class EndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        if (env.log_fd < 0) {
            if (sandbox::under_ci())
                FAIL() << "no sandbox under CI: " << env.why;
            GTEST_SKIP() << "no mount namespace here: " << env.why;
        }
        sandbox::reset();
        std::vector<std::string> stale;
        sandbox::drain(env.log_fd, &stale);
    }

    void install_master(const std::string &defaults, const std::string &overrides)
    {
        write_file(sandbox::DEFAULTS, defaults);
        write_file(sandbox::OVERRIDES, overrides);
    }

    // Runs the command and checks what every run must give: exit status 0,
    // and every syslog line under the expected identity and the run's PID.
    sandbox::Run run(const std::optional<std::vector<std::string>> &argv = kBootArgv,
                     const std::string &identity = "kestrune-video-sync")
    {
        sandbox::Run result = sandbox::run(env.command, argv, env.log_fd);
        EXPECT_TRUE(WIFEXITED(result.wait_status)) << "wait status " << result.wait_status;
        EXPECT_EQ(WEXITSTATUS(result.wait_status), 0);
        EXPECT_EQ(result.records.size(), result.datagrams.size()) << "unparsable datagrams";
        for (const sandbox::SyslogRecord &record : result.records) {
            EXPECT_EQ(record.identity, identity) << record.text;
            EXPECT_EQ(record.pid, result.pid) << record.text;
        }
        return result;
    }

    static std::vector<Line> lines(const sandbox::Run &result)
    {
        std::vector<Line> out;
        for (const sandbox::SyslogRecord &record : result.records)
            out.push_back({record.priority, record.text});
        return out;
    }
};

TEST_F(EndToEnd, FreshTargetIsWrittenWithItsDirectoryFlushed)
{
    install_master(master_text(2), "");
    const sandbox::Run result = run();
    EXPECT_EQ(lines(result), fresh_run_lines(2));
    EXPECT_EQ(read_file(sandbox::TARGET), target_text(2));

    struct stat st {};
    ASSERT_EQ(stat(sandbox::TARGET, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the file must stay readable by its readers";
    EXPECT_EQ(list_dir(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf"});
}

TEST_F(EndToEnd, SecondRunFindsTheTargetInSyncAndLeavesItAlone)
{
    install_master(master_text(2), "");
    run();
    const FileId before = file_id(sandbox::TARGET);

    const sandbox::Run second = run();
    EXPECT_EQ(lines(second), std::vector<Line>{info("/etc/kestrune/video.conf is in sync")});
    expect_same_file(before, file_id(sandbox::TARGET));
    EXPECT_EQ(read_file(sandbox::TARGET), target_text(2));
}

TEST_F(EndToEnd, OneOverriddenValueIsUpdatedAndOnlyTheFileFlushed)
{
    install_master(master_text(2), "");
    run();

    write_file(sandbox::OVERRIDES, "[Channel 2]\nFramesPerSecond=30\n");
    const sandbox::Run result = run();
    EXPECT_EQ(lines(result), (std::vector<Line>{
                                 debug("Updated 'FramesPerSecond' from 25 to 30"),
                                 info("Writing /etc/kestrune/video.conf"),
                                 debug("Done fdatasync /etc/kestrune/video.conf"),
                             }));

    std::string expected = target_text(2);
    const std::size_t second_channel = expected.find("[VideoChannel 1]");
    const std::size_t line = expected.find("frames-per-second=25\n", second_channel);
    ASSERT_NE(line, std::string::npos);
    expected.replace(line, std::strlen("frames-per-second=25"), "frames-per-second=30");
    EXPECT_EQ(read_file(sandbox::TARGET), expected);
}

TEST_F(EndToEnd, PercentSignsInValuesAreLoggedLiterally)
{
    install_master(master_text(1), "[Channel 1]\nSource=cam%s%n%d%%\n");
    const sandbox::Run result = run();
    const std::vector<Line> got = lines(result);
    EXPECT_NE(std::find(got.begin(), got.end(), debug("Initializing 'Source' to cam%s%n%d%%")),
              got.end());
}

struct MissingLayer {
    const char *name;
    const char *path;
};

void PrintTo(const MissingLayer &row, std::ostream *os) { *os << row.name; }

class MissingMasterLayer : public EndToEnd, public testing::WithParamInterface<MissingLayer> {};

TEST_P(MissingMasterLayer, WarnsOnceAndLeavesTheTargetUntouched)
{
    install_master(master_text(2), "");
    run();
    const FileId before = file_id(sandbox::TARGET);

    write_file(sandbox::OVERRIDES, "[Channel 1]\nFramesPerSecond=30\n");
    ASSERT_EQ(unlink(GetParam().path), 0);
    const sandbox::Run result = run();
    EXPECT_EQ(lines(result),
              std::vector<Line>{warning(std::string("Failed to read ") + GetParam().path + ": " +
                                        read_error(GetParam().path))});
    expect_same_file(before, file_id(sandbox::TARGET));
    EXPECT_EQ(read_file(sandbox::TARGET), target_text(2));
}

INSTANTIATE_TEST_SUITE_P(Layers, MissingMasterLayer,
                         testing::Values(MissingLayer{"defaults", sandbox::DEFAULTS},
                                         MissingLayer{"overrides", sandbox::OVERRIDES}),
                         [](const testing::TestParamInfo<MissingLayer> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(EndToEnd, MasterThatDoesNotParseStopsTheRun)
{
    install_master(master_text(2), "");
    run();
    const FileId before = file_id(sandbox::TARGET);

    const std::string overrides = "[Channel 1]\nFramesPerSecond 30\n";
    write_file(sandbox::OVERRIDES, overrides);
    GKeyFile *probe = g_key_file_new();
    GError *error = nullptr;
    const std::string joined = master_text(2) + "\n" + overrides;
    EXPECT_FALSE(g_key_file_load_from_data(probe, joined.c_str(), joined.size(), G_KEY_FILE_NONE,
                                           &error));
    const std::string reason = error ? error->message : "";
    g_clear_error(&error);
    g_key_file_free(probe);

    const sandbox::Run result = run();
    EXPECT_EQ(lines(result),
              std::vector<Line>{warning("Failed to load configuration: " + reason)});
    expect_same_file(before, file_id(sandbox::TARGET));
    EXPECT_EQ(list_dir(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf"});
}

TEST_F(EndToEnd, MalformedTargetIsRewrittenFromWhatParsed)
{
    install_master(master_text(2), "");
    // Everything before the bad line parses and is kept, including a group
    // the master does not know; everything after it is lost.
    write_file(sandbox::TARGET, "# local notes\n"
                                "[Common]\nnum-channels=2\nnum-sources=1\n\n"
                                "[VideoChannel 5]\nresolution=640x480\n"
                                "this line is not a key file line\n"
                                "[VideoChannel 0]\nframes-per-second=25\n");
    const sandbox::Run result = run();

    std::vector<Line> expected;
    expected.push_back(debug("Initializing 'SignedVideoSupported' to false"));
    for (int i = 0; i < 2; i++)
        for (const Setting &s : kChannel)
            expected.push_back(debug(initializing(s, 2)));
    expected.push_back(info("Writing /etc/kestrune/video.conf"));
    expected.push_back(debug("Done fdatasync /etc/kestrune/video.conf"));
    expected.push_back(debug("Done fdatasync /etc/kestrune"));
    EXPECT_EQ(lines(result), expected);

    std::string channels = target_text(2);
    channels.erase(0, channels.find("[VideoChannel 0]"));
    EXPECT_EQ(read_file(sandbox::TARGET),
              "[Common]\nnum-channels=2\nnum-sources=1\nsigned-video-supported=false\n\n"
              "[VideoChannel 5]\nresolution=640x480\n\n" +
                  channels);
    EXPECT_EQ(lines(run()), std::vector<Line>{info("/etc/kestrune/video.conf is in sync")});
}

TEST_F(EndToEnd, MissingTargetDirectoryFailsTheSaveAndTheFlush)
{
    install_master(master_text(2), "");
    ASSERT_EQ(rmdir(sandbox::TARGET_DIR), 0);

    // GLib's wording for the failed save, with its random temporary name
    // masked on both sides.
    GError *error = nullptr;
    EXPECT_FALSE(g_file_set_contents(sandbox::TARGET, "", 0, &error));
    const std::string reason = error ? error->message : "";
    g_clear_error(&error);
    const std::regex temporary(R"(video\.conf\.[A-Za-z0-9]{6})");
    const auto mask = [&](const std::string &text) {
        return std::regex_replace(text, temporary, "video.conf.XXXXXX");
    };

    const sandbox::Run result = run();
    std::vector<Line> got = lines(result);
    for (Line &line : got)
        line.text = mask(line.text);
    std::vector<Line> expected = initialising_lines(2);
    expected.push_back(info("Writing /etc/kestrune/video.conf"));
    expected.push_back(warning("Failed to save file /etc/kestrune/video.conf : " + mask(reason)));
    expected.push_back(warning(std::string("Failed to open /etc/kestrune/video.conf : ") +
                               strerror(ENOENT)));
    EXPECT_EQ(got, expected);
    struct stat st {};
    EXPECT_NE(stat(sandbox::TARGET_DIR, &st), 0) << "the directory must not be created";
}

struct ArgvCase {
    const char *name;
    std::optional<std::vector<std::string>> argv;
    const char *identity;
};

void PrintTo(const ArgvCase &row, std::ostream *os) { *os << row.name; }

class StartedAs : public EndToEnd, public testing::WithParamInterface<ArgvCase> {};

TEST_P(StartedAs, LogsUnderTheBasenameAndIgnoresArguments)
{
    if (!GetParam().argv && !env.command.runner.empty())
        GTEST_SKIP() << "an empty argument vector cannot be passed through the runner";
    install_master(master_text(2), "");
    const sandbox::Run result = run(GetParam().argv, GetParam().identity);
    EXPECT_EQ(lines(result), fresh_run_lines(2));
    EXPECT_EQ(read_file(sandbox::TARGET), target_text(2));
}

INSTANTIATE_TEST_SUITE_P(
    Argv, StartedAs,
    testing::Values(
        ArgvCase{"other_path_and_arguments",
                 std::vector<std::string>{"/opt/bin/tool", "--help", "-n", "extra argument"},
                 "tool"},
        ArgvCase{"bare_name", std::vector<std::string>{"tool"}, "tool"},
        ArgvCase{"trailing_slash", std::vector<std::string>{"/usr/sbin/tool/"}, "tool"},
        // The kernel hands an empty vector over as a single empty argv[0],
        // whose basename is ".".
        ArgvCase{"empty_argv0", std::vector<std::string>{""}, "."},
        ArgvCase{"no_argv", std::nullopt, "."}),
    [](const testing::TestParamInfo<ArgvCase> &row) { return std::string(row.param.name); });

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--binary=", 0) == 0)
            env.command.binary = arg.substr(9);
        else if (arg.rfind("--runner=", 0) == 0)
            env.command.runner = sandbox::split_words(arg.substr(9));
    }
    if (const char *runner = getenv("KVS_E2E_RUNNER"); runner && *runner)
        env.command.runner = sandbox::split_words(runner);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (env.command.binary.empty()) {
        fprintf(stderr, "usage: e2e_tests --binary=PATH [--runner=WORDS]\n");
        return 2;
    }

    // The sandbox belongs to a forked child, so that the test process's
    // mount namespace, and the host's, are never touched.
    const pid_t child = fork();
    if (child == 0) {
        env.log_fd = sandbox::enter(&env.why);
        _exit(RUN_ALL_TESTS());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
