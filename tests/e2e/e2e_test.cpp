// End-to-end tests of the installed command: each run happens in a throwaway
// device sandbox with real master layers, a real target directory and a real
// /dev/log socket, and is judged by its exit status, what it sent to syslog
// and the bytes it left in /etc/kestrune.

#include "device.h"
#include "expected_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace device;

// ---------------------------------------------------------------------------
// Fixtures: a master of one or two channels with the sample values of the
// expected settings, and the target file the key-file writer must produce
// from it.

// The sample value of a setting for the channel at index (0 or 1);
// NumChannels is the channel count.
std::string value_of(const ExpectedSetting &setting, int index, int channels)
{
    return setting.sample[index] ? setting.sample[index] : std::to_string(channels);
}

std::string master_text(int channels)
{
    std::string text = "# shipped defaults\n[Common]\n";
    for (const ExpectedSetting &s : expected_common_settings)
        text += std::string(s.master_key) + "=" + value_of(s, 0, channels) + "\n";
    for (int i = 0; i < channels; i++) {
        text += "\n[Channel " + std::to_string(i + 1) + "]\n";
        for (const ExpectedSetting &s : expected_channel_settings)
            text += std::string(s.master_key) + "=" + value_of(s, i, channels) + "\n";
    }
    return text;
}

// The [VideoChannel <index>] group of a target made from master_text().
std::string target_channel_text(int index, int channels)
{
    std::string text = "[VideoChannel " + std::to_string(index) + "]\n";
    for (const ExpectedSetting &s : expected_channel_settings)
        text += std::string(s.target_key) + "=" + value_of(s, index, channels) + "\n";
    return text;
}

std::string target_text(int channels)
{
    std::string text = "[Common]\n";
    for (const ExpectedSetting &s : expected_common_settings)
        text += std::string(s.target_key) + "=" + value_of(s, 0, channels) + "\n";
    for (int i = 0; i < channels; i++)
        text += "\n" + target_channel_text(i, channels);
    return text;
}

// ---------------------------------------------------------------------------
// What syslog must receive.

Line initializing(const ExpectedSetting &s, int index, int channels)
{
    return debug("Initializing '" + std::string(s.master_key) + "' to " +
                 value_of(s, index, channels));
}

std::vector<Line> initialising_channel_lines(int channels)
{
    std::vector<Line> lines;
    for (int i = 0; i < channels; i++)
        for (const ExpectedSetting &s : expected_channel_settings)
            lines.push_back(initializing(s, i, channels));
    return lines;
}

std::vector<Line> initialising_lines(int channels)
{
    std::vector<Line> lines;
    for (const ExpectedSetting &s : expected_common_settings)
        lines.push_back(initializing(s, 0, channels));
    const std::vector<Line> channel_lines = initialising_channel_lines(channels);
    lines.insert(lines.end(), channel_lines.begin(), channel_lines.end());
    return lines;
}

std::vector<Line> fresh_run_lines(int channels)
{
    std::vector<Line> lines = initialising_lines(channels);
    lines.insert(lines.end(), {kWriting, kFileDone, kDirDone});
    return lines;
}

// The target's stamp, which must be there.
files::Stamp target_stamp()
{
    const std::optional<files::Stamp> stamp = files::stamp_of(kTarget);
    EXPECT_TRUE(stamp) << "no " << kTarget;
    return stamp.value_or(files::Stamp{});
}

// ---------------------------------------------------------------------------

class EndToEnd : public DeviceTest {};

TEST_F(EndToEnd, FreshTargetIsWrittenWithItsDirectoryFlushed)
{
    install_master(master_text(2), "");
    const sandbox::Run result = run_command();
    EXPECT_EQ(lines_of(result), fresh_run_lines(2));
    EXPECT_EQ(files::read(kTarget), target_text(2));

    struct stat st {};
    ASSERT_EQ(stat(kTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the file must stay readable by its readers";
    EXPECT_EQ(files::list(kTargetDir), std::vector<std::string>{"video.conf"});
}

TEST_F(EndToEnd, SecondRunFindsTheTargetInSyncAndLeavesItAlone)
{
    install_master(master_text(2), "");
    run_command();
    const files::Stamp before = target_stamp();

    const sandbox::Run second = run_command();
    EXPECT_EQ(lines_of(second), std::vector<Line>{kInSync});
    EXPECT_EQ(target_stamp(), before) << "the target was replaced or modified";
    EXPECT_EQ(files::read(kTarget), target_text(2));
}

TEST_F(EndToEnd, OneOverriddenValueIsUpdatedAndOnlyTheFileFlushed)
{
    const ExpectedSetting *fps = find_expected_setting("FramesPerSecond");
    ASSERT_NE(fps, nullptr);
    const std::string old_value = fps->sample[1];
    const std::string new_value = old_value == "30" ? "31" : "30";
    install_master(master_text(2), "");
    run_command();

    install_file(kOverrides, "[Channel 2]\nFramesPerSecond=" + new_value + "\n");
    const sandbox::Run result = run_command();
    EXPECT_EQ(lines_of(result),
              (std::vector<Line>{
                  debug("Updated 'FramesPerSecond' from " + old_value + " to " + new_value),
                  kWriting,
                  kFileDone,
              }));

    std::string expected = target_text(2);
    const std::string old_line = std::string(fps->target_key) + "=" + old_value + "\n";
    const std::size_t line = expected.find(old_line, expected.find("[VideoChannel 1]"));
    ASSERT_NE(line, std::string::npos);
    expected.replace(line, old_line.size(), std::string(fps->target_key) + "=" + new_value + "\n");
    EXPECT_EQ(files::read(kTarget), expected);
}

TEST_F(EndToEnd, PercentSignsInValuesAreLoggedLiterally)
{
    install_master(master_text(1), "[Channel 1]\nSource=cam%s%n%d%%\n");
    const sandbox::Run result = run_command();
    EXPECT_TRUE(contains(lines_of(result), debug("Initializing 'Source' to cam%s%n%d%%")));
}

struct MissingLayer {
    const char *name;
    std::string path;
};

void PrintTo(const MissingLayer &row, std::ostream *os)
{
    *os << row.name;
}

class MissingMasterLayer : public EndToEnd, public testing::WithParamInterface<MissingLayer> {};

TEST_P(MissingMasterLayer, WarnsOnceAndLeavesTheTargetUntouched)
{
    install_master(master_text(2), "");
    run_command();
    const files::Stamp before = target_stamp();

    install_file(kOverrides, "[Channel 1]\nFramesPerSecond=31\n");
    ASSERT_EQ(unlink(GetParam().path.c_str()), 0);
    const sandbox::Run result = run_command();
    EXPECT_EQ(lines_of(result),
              std::vector<Line>{warning("Failed to read " + GetParam().path + ": " +
                                        glib_reasons::read_file(GetParam().path))});
    EXPECT_EQ(target_stamp(), before) << "the target was replaced or modified";
    EXPECT_EQ(files::read(kTarget), target_text(2));
}

INSTANTIATE_TEST_SUITE_P(Layers, MissingMasterLayer,
                         testing::Values(MissingLayer{"defaults", kDefaults},
                                         MissingLayer{"overrides", kOverrides}),
                         [](const testing::TestParamInfo<MissingLayer> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(EndToEnd, MasterThatDoesNotParseStopsTheRun)
{
    install_master(master_text(2), "");
    run_command();
    const files::Stamp before = target_stamp();

    const std::string overrides = "[Channel 1]\nFramesPerSecond 30\n";
    install_file(kOverrides, overrides);
    const std::string reason = glib_reasons::parse(master_text(2) + "\n" + overrides);

    const sandbox::Run result = run_command();
    EXPECT_EQ(lines_of(result),
              std::vector<Line>{warning("Failed to load configuration: " + reason)});
    EXPECT_EQ(target_stamp(), before) << "the target was replaced or modified";
    EXPECT_EQ(files::list(kTargetDir), std::vector<std::string>{"video.conf"});
}

TEST_F(EndToEnd, MalformedTargetIsRewrittenFromWhatParsed)
{
    const ExpectedSetting *sources = find_expected_setting("NumSources");
    ASSERT_NE(sources, nullptr);
    const std::string kept_common =
        "[Common]\nnum-channels=2\nnum-sources=" + std::string(sources->sample[0]) + "\n";
    install_master(master_text(2), "");
    // Everything before the bad line parses and is kept, including a group
    // the master does not know; everything after it is lost.
    install_file(kTarget, "# local notes\n" + kept_common +
                              "\n"
                              "[VideoChannel 5]\nresolution=640x480\n"
                              "this line is not a key file line\n"
                              "[VideoChannel 0]\nframes-per-second=25\n");
    const sandbox::Run result = run_command();

    const ExpectedSetting *signed_video = find_expected_setting("SignedVideoSupported");
    ASSERT_NE(signed_video, nullptr);
    std::vector<Line> expected = {initializing(*signed_video, 0, 2)};
    const std::vector<Line> channel_lines = initialising_channel_lines(2);
    expected.insert(expected.end(), channel_lines.begin(), channel_lines.end());
    expected.insert(expected.end(), {kWriting, kFileDone, kDirDone});
    EXPECT_EQ(lines_of(result), expected);

    std::string channels = target_text(2);
    channels.erase(0, channels.find("[VideoChannel 0]"));
    EXPECT_EQ(files::read(kTarget), kept_common +
                                        "signed-video-supported=" + signed_video->sample[0] +
                                        "\n\n"
                                        "[VideoChannel 5]\nresolution=640x480\n\n" +
                                        channels);
    EXPECT_EQ(lines_of(run_command()), std::vector<Line>{kInSync});
}

TEST_F(EndToEnd, MissingTargetDirectoryFailsTheSaveAndTheFlush)
{
    install_master(master_text(2), "");
    ASSERT_EQ(rmdir(kTargetDir.c_str()), 0);

    // GLib's wording for the failed save, with its random temporary name
    // masked on both sides.
    const std::string reason = glib_reasons::save_file(kTarget);

    const sandbox::Run result = run_command();
    std::vector<Line> expected = initialising_lines(2);
    expected.push_back(kWriting);
    expected.push_back(warning("Failed to save file " + kTarget + " : " +
                               glib_reasons::mask_temporary(reason, kTarget)));
    expected.push_back(warning("Failed to open " + kTarget + " : " + glib_reasons::system(ENOENT)));
    EXPECT_EQ(masked(lines_of(result), kTarget), expected);
    struct stat st {};
    EXPECT_NE(stat(kTargetDir.c_str(), &st), 0) << "the directory must not be created";
}

struct ArgvCase {
    const char *name;
    std::optional<std::vector<std::string>> argv;
    const char *identity;
};

void PrintTo(const ArgvCase &row, std::ostream *os)
{
    *os << row.name;
}

class StartedAs : public EndToEnd, public testing::WithParamInterface<ArgvCase> {};

TEST_P(StartedAs, LogsUnderTheBasenameAndIgnoresArguments)
{
    if (!GetParam().argv && !env.command.runner.empty())
        GTEST_SKIP() << "an empty argument vector cannot be passed through the runner";
    install_master(master_text(2), "");
    const sandbox::Run result = run_command(GetParam().argv, GetParam().identity);
    EXPECT_EQ(lines_of(result), fresh_run_lines(2));
    EXPECT_EQ(files::read(kTarget), target_text(2));
}

INSTANTIATE_TEST_SUITE_P(
    Argv, StartedAs,
    testing::Values(ArgvCase{"other_path_and_arguments",
                             std::vector<std::string>{"/opt/bin/tool", "--help", "-n",
                                                      "extra argument"},
                             "tool"},
                    ArgvCase{"bare_name", std::vector<std::string>{"tool"}, "tool"},
                    ArgvCase{"trailing_slash", std::vector<std::string>{"/usr/sbin/tool/"}, "tool"},
                    // The kernel hands an empty vector over as a single empty argv[0],
                    // whose basename is ".".
                    ArgvCase{"empty_argv0", std::vector<std::string>{""}, "."},
                    ArgvCase{"no_argv", std::nullopt, "."}),
    [](const testing::TestParamInfo<ArgvCase> &row) { return std::string(row.param.name); });

} // namespace

// e2e_tests --binary=PATH [--runner=WORDS] [gtest options]
int main(int argc, char **argv)
{
    pid_t child;
    return device::run_tests_in_sandbox(argc, argv, "e2e_tests", &child);
}
