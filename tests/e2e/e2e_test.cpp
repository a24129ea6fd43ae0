// End-to-end tests of the installed command: each run happens in a throwaway
// device sandbox with real master layers, a real target directory and a real
// /dev/log socket, and is judged by its exit status, what it sent to syslog
// and the bytes it left in /etc/kestrune.

#include "command_log.h"
#include "device_files.h"
#include "device_run.h"
#include "device_test.h"
#include "expected_settings.h"
#include "files.h"
#include "glib_reasons.h"
#include "master_text.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace command_log;
using namespace device;

// ---------------------------------------------------------------------------
// Fixtures: a table master of one or two channels, with the channel values of
// the expected settings; the target file the key-file writer must produce from
// it, and what a run that writes it from nothing logs, come from the same
// description (master_text.h, command_log.h).

master_text::Master table_master(int channels)
{
    master_text::Master m;
    m.channels = channels;
    m.head = "# shipped defaults\n";
    return m;
}

std::string master_text(int channels)
{
    return table_master(channels).text();
}

std::string target_text(int channels)
{
    return table_master(channels).target_text();
}

// The target's stamp, which must be there.
files::Stamp target_stamp()
{
    const std::optional<files::Stamp> stamp = files::stamp_of(sandbox::TARGET);
    EXPECT_TRUE(stamp) << "no " << sandbox::TARGET;
    return stamp.value_or(files::Stamp{});
}

// ---------------------------------------------------------------------------

class EndToEnd : public DeviceTest {};

TEST_F(EndToEnd, FreshTargetIsWrittenWithItsDirectoryFlushed)
{
    install_master(master_text(2), "");
    const sandbox::Run result = run_command();
    EXPECT_EQ(lines_of(result), fresh_run_lines(table_master(2)));
    EXPECT_EQ(files::read(sandbox::TARGET), target_text(2));

    struct stat st {};
    ASSERT_EQ(stat(sandbox::TARGET.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the file must stay readable by its readers";
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf"});
}

TEST_F(EndToEnd, SecondRunFindsTheTargetInSyncAndLeavesItAlone)
{
    install_master(master_text(2), "");
    run_command();
    const files::Stamp before = target_stamp();

    const sandbox::Run second = run_command();
    EXPECT_EQ(lines_of(second), std::vector<Line>{kInSync});
    EXPECT_EQ(target_stamp(), before) << "the target was replaced or modified";
    EXPECT_EQ(files::read(sandbox::TARGET), target_text(2));
}

TEST_F(EndToEnd, OneOverriddenValueIsUpdatedAndOnlyTheFileFlushed)
{
    const ExpectedSetting *fps = find_expected_setting("FramesPerSecond");
    ASSERT_NE(fps, nullptr);
    const std::string old_value = fps->values[1];
    const std::string new_value = old_value == "30" ? "31" : "30";
    install_master(master_text(2), "");
    run_command();

    install_file(sandbox::OVERRIDES, "[Channel 2]\nFramesPerSecond=" + new_value + "\n");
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
    EXPECT_EQ(files::read(sandbox::TARGET), expected);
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

    install_file(sandbox::OVERRIDES, "[Channel 1]\nFramesPerSecond=31\n");
    ASSERT_EQ(unlink(GetParam().path.c_str()), 0);
    const sandbox::Run result = run_command();
    EXPECT_EQ(lines_of(result),
              std::vector<Line>{warning("Failed to read " + GetParam().path + ": " +
                                        glib_reasons::read_file(GetParam().path))});
    EXPECT_EQ(target_stamp(), before) << "the target was replaced or modified";
    EXPECT_EQ(files::read(sandbox::TARGET), target_text(2));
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
    run_command();
    const files::Stamp before = target_stamp();

    const std::string overrides = "[Channel 1]\nFramesPerSecond 30\n";
    install_file(sandbox::OVERRIDES, overrides);
    const std::string reason = glib_reasons::parse(master_text(2) + "\n" + overrides);

    const sandbox::Run result = run_command();
    EXPECT_EQ(lines_of(result),
              std::vector<Line>{warning("Failed to load configuration: " + reason)});
    EXPECT_EQ(target_stamp(), before) << "the target was replaced or modified";
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf"});
}

TEST_F(EndToEnd, MalformedTargetIsRewrittenFromWhatParsed)
{
    const ExpectedSetting *sources = find_expected_setting("NumSources");
    ASSERT_NE(sources, nullptr);
    const std::string kept_common =
        "[Common]\nnum-channels=2\nnum-sources=" + std::string(sources->values[0]) + "\n";
    install_master(master_text(2), "");
    // Everything before the bad line parses and is kept, including a group
    // the master does not know; everything after it is lost.
    install_file(sandbox::TARGET, "# local notes\n" + kept_common +
                                      "\n"
                                      "[VideoChannel 5]\nresolution=640x480\n"
                                      "this line is not a key file line\n"
                                      "[VideoChannel 0]\nframes-per-second=25\n");
    const sandbox::Run result = run_command();

    const ExpectedSetting *signed_video = find_expected_setting("SignedVideoSupported");
    ASSERT_NE(signed_video, nullptr);
    std::vector<Line> expected = {
        debug(initializing(*signed_video, table_master(2).value(*signed_video, -1)))};
    const std::vector<Line> channel_lines = initialising_channel_lines(table_master(2));
    expected.insert(expected.end(), channel_lines.begin(), channel_lines.end());
    expected.insert(expected.end(), {kWriting, kFileDone, kDirDone});
    EXPECT_EQ(lines_of(result), expected);

    std::string channels = target_text(2);
    channels.erase(0, channels.find("[VideoChannel 0]"));
    EXPECT_EQ(files::read(sandbox::TARGET),
              kept_common + "signed-video-supported=" + signed_video->values[0] +
                  "\n\n"
                  "[VideoChannel 5]\nresolution=640x480\n\n" +
                  channels);
    EXPECT_EQ(lines_of(run_command()), std::vector<Line>{kInSync});
}

TEST_F(EndToEnd, MissingTargetDirectoryFailsTheSaveAndTheFlush)
{
    install_master(master_text(2), "");
    ASSERT_EQ(rmdir(sandbox::TARGET_DIR.c_str()), 0);

    // GLib's wording for the failed save, with its random temporary name
    // masked on both sides.
    const std::string reason = glib_reasons::save_file(sandbox::TARGET);

    const sandbox::Run result = run_command();
    std::vector<Line> expected = initialising_lines(table_master(2));
    expected.push_back(kWriting);
    expected.push_back(warning("Failed to save file " + sandbox::TARGET + " : " +
                               glib_reasons::mask_temporary(reason, sandbox::TARGET)));
    expected.push_back(
        warning("Failed to open " + sandbox::TARGET + " : " + glib_reasons::system(ENOENT)));
    EXPECT_EQ(masked(lines_of(result), sandbox::TARGET), expected);
    struct stat st {};
    EXPECT_NE(stat(sandbox::TARGET_DIR.c_str(), &st), 0) << "the directory must not be created";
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
    EXPECT_EQ(lines_of(result), fresh_run_lines(table_master(2)));
    EXPECT_EQ(files::read(sandbox::TARGET), target_text(2));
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
