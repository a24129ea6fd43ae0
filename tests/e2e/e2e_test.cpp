// End-to-end tests of the installed command: each run happens in a throwaway
// device sandbox with real master layers, a real target directory and a real
// /dev/log socket, and is judged by its exit status, what it sent to syslog
// and the bytes it left in /etc/kestrune.

#include "command_log.h"
#include "descriptor.h"
#include "device_files.h"
#include "device_run.h"
#include "device_test.h"
#include "expected_settings.h"
#include "files.h"
#include "glib_reasons.h"
#include "id_map.h"
#include "master_text.h"
#include "record_lists.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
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
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(result), fresh_run_lines(table_master(2)));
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
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(second), std::vector<Line>{kInSync});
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
    EXPECT_PRED_FORMAT2(
        record_lists::same, lines_of(result),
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
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(result),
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
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(result),
                        std::vector<Line>{warning("Failed to load configuration: " + reason)});
    EXPECT_EQ(target_stamp(), before) << "the target was replaced or modified";
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), std::vector<std::string>{"video.conf"});
}

TEST_F(EndToEnd, MalformedTargetIsKeptAndRewrittenFromWhatParsed)
{
    const ExpectedSetting *sources = find_expected_setting("NumSources");
    ASSERT_NE(sources, nullptr);
    const std::string kept_common =
        "[Common]\nnum-channels=2\nnum-sources=" + std::string(sources->values[0]) + "\n";
    install_master(master_text(2), "");
    // Everything before the bad line parses and is kept, including a group
    // the master does not know; everything after it is lost from the new
    // file, and is found in the kept one.
    const std::string malformed = "# local notes\n" + kept_common +
                                  "\n"
                                  "[VideoChannel 5]\nresolution=640x480\n"
                                  "this line is not a key file line\n"
                                  "[VideoChannel 0]\nframes-per-second=25\n";
    install_file(sandbox::TARGET, malformed);
    const std::string reason = glib_reasons::load_file(sandbox::TARGET);
    const sandbox::Run result = run_command();

    const ExpectedSetting *signed_video = find_expected_setting("SignedVideoSupported");
    ASSERT_NE(signed_video, nullptr);
    std::vector<Line> expected = {
        load_failed(reason),
        debug(initializing(*signed_video, table_master(2).value(*signed_video, -1)))};
    const std::vector<Line> channel_lines = initialising_channel_lines(table_master(2));
    expected.insert(expected.end(), channel_lines.begin(), channel_lines.end());
    expected.insert(expected.end(), {kKept, kWriting, kFileDone, kDirDone});
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(result), expected);

    std::string channels = target_text(2);
    channels.erase(0, channels.find("[VideoChannel 0]"));
    const std::string rewritten = kept_common +
                                  "signed-video-supported=" + signed_video->values[0] +
                                  "\n\n"
                                  "[VideoChannel 5]\nresolution=640x480\n\n" +
                                  channels;
    EXPECT_EQ(files::read(sandbox::TARGET), rewritten);
    EXPECT_EQ(files::read(kKeptTarget), malformed);

    // The kept file stays while the target is in step...
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(run_command()), std::vector<Line>{kInSync});
    EXPECT_EQ(files::read(kKeptTarget), malformed);

    // ...and the next target that does not load replaces it.
    const std::string malformed_again = rewritten + "this line is not a key file line either\n";
    install_file(sandbox::TARGET, malformed_again);
    const Line load_failed_again = load_failed(glib_reasons::load_file(sandbox::TARGET));
    EXPECT_PRED_FORMAT2(
        record_lists::same, lines_of(run_command()),
        (std::vector<Line>{load_failed_again, kKept, kWriting, kFileDone, kDirDone}));
    EXPECT_EQ(files::read(sandbox::TARGET), rewritten);
    EXPECT_EQ(files::read(kKeptTarget), malformed_again);
    EXPECT_EQ(files::list(sandbox::TARGET_DIR),
              (std::vector<std::string>{"video.conf", "video.conf.old"}));
}

// ---------------------------------------------------------------------------
// What the run does with the target it finds, by what is at its path: one
// that exists and does not load is named, and kept at video.conf.old (the
// file itself, with its owner and mode) before it is replaced, or not
// replaced when it cannot be kept; one that is missing or loads is not kept.

// The target of another owner than the command's, and the run with no
// capability at all (kWithoutCapabilities): it cannot read a 0600 file of
// that owner, nor (the kernel's protected_hardlinks) link to it. Where the
// owner is not mapped (a build's namespace of root alone), the test is
// skipped: its caller returns when IsSkipped().
void install_owned_target(const std::string &bytes, uid_t owner, mode_t mode)
{
    KVS_SKIP_UNLESS_MAPPED(owner, owner);
    install_file(sandbox::TARGET, bytes);
    ASSERT_EQ(chown(sandbox::TARGET.c_str(), owner, owner), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(sandbox::TARGET.c_str(), mode), 0) << std::strerror(errno);
}

// The lines of a run over a target that lacks the second channel's group
// only: that channel's settings initialised, the first's found in step.
std::vector<Line> second_channel_initialised()
{
    std::vector<Line> lines;
    for (const ExpectedSetting &s : expected_channel_settings)
        lines.push_back(debug(initializing(s, table_master(2).value(s, 1))));
    return lines;
}

std::vector<Line> operator+(std::vector<Line> a, const std::vector<Line> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The common NumSources of the table master, and another value, which a
// target that loads but is out of step holds.
std::string table_sources()
{
    const ExpectedSetting *sources = find_expected_setting("NumSources");
    EXPECT_NE(sources, nullptr);
    return sources ? table_master(2).value(*sources, -1) : "";
}

std::string other_sources()
{
    return std::to_string(std::stoi(table_sources()) + 1);
}

std::string target_with_other_sources()
{
    const std::string line = "num-sources=" + table_sources() + "\n";
    std::string text = target_text(2);
    const std::size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos
               ? text
               : text.replace(at, line.size(), "num-sources=" + other_sources() + "\n");
}

enum class TargetAfter { Rewritten, Untouched, Directory };

struct TargetCase {
    const char *name;
    // Puts the target, and what lies beside it, in place.
    void (*set_up)();
    bool without_capabilities;
    // What the run logs, worked out from the device as set up.
    std::vector<Line> (*lines)();
    TargetAfter after;
    // video.conf.old is then the target as it was, the very file; otherwise
    // whatever was at that name (nothing, or a directory) is left as it was.
    bool kept;
};

void PrintTo(const TargetCase &row, std::ostream *os)
{
    *os << row.name;
}

const TargetCase kTargetCases[] = {
    {"malformed_kept", [] { install_owned_target(malformed(target_text(2)), kOtherUser, 0640); },
     false,
     [] {
         return std::vector<Line>{load_failed(glib_reasons::load_file(sandbox::TARGET))} +
                second_channel_initialised() +
                std::vector<Line>{kKept, kWriting, kFileDone, kDirDone};
     },
     TargetAfter::Rewritten, true},
    // The link is refused: the target itself is moved to the kept name.
    {"unreadable_kept_by_rename", [] { install_owned_target(target_text(2), kOtherUser, 0600); },
     true,
     [] {
         return std::vector<Line>{load_failed(glib_reasons::open_file(EACCES))} +
                initialising_lines(table_master(2)) +
                std::vector<Line>{kKept, kWriting, kFileDone, kDirDone};
     },
     TargetAfter::Rewritten, true},
    {"malformed_keep_failed",
     [] {
         install_file(sandbox::TARGET, malformed(target_text(2)));
         ASSERT_EQ(mkdir(kKeptTarget.c_str(), 0755), 0) << std::strerror(errno);
         install_file(kKeptTarget + "/notes", "kept by hand\n");
     },
     false,
     [] {
         return std::vector<Line>{load_failed(glib_reasons::load_file(sandbox::TARGET))} +
                second_channel_initialised() +
                std::vector<Line>{keep_failed(glib_reasons::system(EISDIR)), kFileDone, kDirDone};
     },
     TargetAfter::Untouched, false},
    {"directory",
     [] { ASSERT_EQ(mkdir(sandbox::TARGET.c_str(), 0755), 0) << std::strerror(errno); }, false,
     [] {
         // GLib's wording for the failed save, with its random temporary
         // name masked on both sides.
         const std::string save_reason = glib_reasons::mask_temporary(
             glib_reasons::save_file(sandbox::TARGET), sandbox::TARGET);
         return std::vector<Line>{load_failed(glib_reasons::load_file(sandbox::TARGET))} +
                initialising_lines(table_master(2)) +
                std::vector<Line>{
                    kWriting,
                    warning("Failed to save file " + sandbox::TARGET + " : " + save_reason),
                    kFileDone, kDirDone};
     },
     TargetAfter::Directory, false},
    {"missing", [] {}, false, [] { return fresh_run_lines(table_master(2)); },
     TargetAfter::Rewritten, false},
    {"loaded", [] { install_file(sandbox::TARGET, target_with_other_sources()); }, false,
     [] {
         return std::vector<Line>{
             debug("Updated 'NumSources' from " + other_sources() + " to " + table_sources()),
             kWriting, kFileDone};
     },
     TargetAfter::Rewritten, false},
};

class TargetFound : public EndToEnd, public testing::WithParamInterface<TargetCase> {};

TEST_P(TargetFound, IsKeptWhenItExistsAndDoesNotLoad)
{
    const TargetCase &row = GetParam();
    install_master(master_text(2), "");
    ASSERT_NO_FATAL_FAILURE(row.set_up());
    if (IsSkipped())
        return;
    const std::vector<Line> expected = row.lines();
    const std::optional<std::string> bytes_before = files::read(sandbox::TARGET);
    const std::optional<files::Stamp> stamp_before = files::stamp_of(sandbox::TARGET);
    struct stat before {};
    const bool existed = lstat(sandbox::TARGET.c_str(), &before) == 0;
    // Anything already at the kept name, and in it.
    const bool beside = files::exists(kKeptTarget);
    const std::vector<std::string> beside_before = files::list(kKeptTarget);

    const sandbox::Run result = row.without_capabilities
                                    ? run_command(kBootArgv, kIdentity, kWithoutCapabilities)
                                    : run_command();
    EXPECT_PRED_FORMAT2(record_lists::same, masked(lines_of(result), sandbox::TARGET), expected);

    struct stat st {};
    const bool exists = lstat(sandbox::TARGET.c_str(), &st) == 0;
    switch (row.after) {
    case TargetAfter::Rewritten:
        ASSERT_TRUE(exists && S_ISREG(st.st_mode)) << "no target file";
        EXPECT_EQ(files::read(sandbox::TARGET), target_text(2));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "the file must stay readable by its readers";
        break;
    case TargetAfter::Untouched:
        EXPECT_EQ(files::read(sandbox::TARGET), bytes_before);
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), stamp_before)
            << "the target was replaced or modified";
        break;
    case TargetAfter::Directory:
        EXPECT_TRUE(exists && S_ISDIR(st.st_mode)) << "the directory was replaced";
        break;
    }

    if (row.kept) {
        struct stat kept {};
        ASSERT_TRUE(existed && lstat(kKeptTarget.c_str(), &kept) == 0 && S_ISREG(kept.st_mode))
            << "no kept file";
        EXPECT_EQ(files::read(kKeptTarget), bytes_before);
        EXPECT_EQ(files::stamp_of(kKeptTarget), stamp_before) << "not the target's own file";
        EXPECT_EQ(kept.st_uid, before.st_uid);
        EXPECT_EQ(kept.st_gid, before.st_gid);
        EXPECT_EQ(kept.st_mode & 07777, before.st_mode & 07777);
    } else {
        EXPECT_EQ(files::exists(kKeptTarget), beside);
        EXPECT_EQ(files::list(kKeptTarget), beside_before);
    }
    // Neither the keep's link nor GLib's temporary file stays.
    std::vector<std::string> names = {"video.conf"};
    if (row.kept || beside)
        names.push_back("video.conf.old");
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), names);
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetFound, testing::ValuesIn(kTargetCases),
                         [](const testing::TestParamInfo<TargetCase> &row) {
                             return std::string(row.param.name);
                         });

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
    EXPECT_PRED_FORMAT2(record_lists::same, masked(lines_of(result), sandbox::TARGET), expected);
    struct stat st {};
    EXPECT_NE(stat(sandbox::TARGET_DIR.c_str(), &st), 0) << "the directory must not be created";
}

// An unreadable target (kept by a rename) on a full file system: the new
// file cannot be written, and the target is put back where its readers look,
// the very file, with no kept copy left. The unit's root still cannot open it
// for the flush.
TEST_F(EndToEnd, TargetMovedForAFailedSaveIsPutBack)
{
    install_master(master_text(2), "");
    ASSERT_EQ(mount("kvs-full", sandbox::TARGET_DIR.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
        << std::strerror(errno);
    struct Unmount {
        ~Unmount() { umount2(sandbox::TARGET_DIR.c_str(), MNT_DETACH); }
    } unmount;
    ASSERT_NO_FATAL_FAILURE(install_owned_target(target_text(2), kOtherUser, 0600));
    if (IsSkipped())
        return;
    const files::Stamp before = target_stamp();
    // Every page taken: no byte of a new file can be written.
    const std::string filler = sandbox::TARGET_DIR + "/filler";
    {
        g_auto(FileDescriptor) fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'x');
        while (write(fd, page.data(), page.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }

    const std::vector<Line> got =
        masked(lines_of(run_command(kBootArgv, kIdentity, kWithoutCapabilities)), sandbox::TARGET);
    const std::vector<Line> head = std::vector<Line>{load_failed(glib_reasons::open_file(EACCES))} +
                                   initialising_lines(table_master(2)) +
                                   std::vector<Line>{kKept, kWriting};
    ASSERT_EQ(got.size(), head.size() + 3) << testing::PrintToString(got);
    EXPECT_PRED_FORMAT2(
        record_lists::same,
        std::vector<Line>(got.begin(), got.begin() + static_cast<long>(head.size())), head);
    const std::string save = got[head.size()].text;
    const std::string save_head = "Failed to save file " + sandbox::TARGET + " : ";
    const std::string no_space = ": " + glib_reasons::system(ENOSPC);
    EXPECT_TRUE(got[head.size()].priority == warning("").priority &&
                save.rfind(save_head, 0) == 0 && save.size() > no_space.size() &&
                save.compare(save.size() - no_space.size(), no_space.size(), no_space) == 0)
        << save;
    EXPECT_EQ(got[head.size() + 1], info("Restored " + sandbox::TARGET + " from " + kKeptTarget));
    EXPECT_EQ(got[head.size() + 2],
              warning("Failed to open " + sandbox::TARGET + " : " + glib_reasons::system(EACCES)));

    EXPECT_EQ(files::read(sandbox::TARGET), target_text(2));
    EXPECT_EQ(target_stamp(), before) << "not the old target's own file";
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), (std::vector<std::string>{"filler", "video.conf"}));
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
    EXPECT_PRED_FORMAT2(record_lists::same, lines_of(result), fresh_run_lines(table_master(2)));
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
