/*
 * Runs sync_target_conf on a master key file and a target path in a temporary directory, then
 * checks the return value, the sync_dir flag, the log in order, the target's bytes and what else
 * lies in the directory. A run is expected to return TRUE only where the target already matches;
 * sync_dir comes back FALSE where an existing target loaded and was compared, TRUE in the other
 * cases. Many tests start from write_fresh_target, change the master or the file, and run again.
 * Expected records are built from the settings table, command_log and glib_reasons, before the run
 * wherever the run could replace the file they depend on.
 */
#include "sync_pass.h"

#include "command_log.h"
#include "expected_settings.h"
#include "files.h"
#include "glib_reasons.h"
#include "key_files.h"
#include "log_capture.h"
#include "master_text.h"
#include "record_lists.h"

#include <glib-object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A table master as the two layers merge into (master_text.h), with `groups`
// channel groups and the given NumChannels text (normally the number of
// groups). Each channel group also holds a key that is not copied: the
// master holds more than video.conf wants.
master_text::Master table_master(int groups, const std::string &num_channels)
{
    // The group count and the NumChannels text are set apart so that a test can make them
    // disagree, as in a master that claims two channels and holds one.
    master_text::Master m;
    m.channels = groups;
    m.num_channels = num_channels;
    m.channel_tail = "Rotation=0\n";
    return m;
}

std::string master_text(int groups, const std::string &num_channels)
{
    return table_master(groups, num_channels).text();
}

GKeyFile *complete_master(int channels)
{
    return key_file_from_text(master_text(channels, std::to_string(channels)));
}

template <std::size_t N>
std::vector<std::string> target_keys(const ExpectedSetting (&table)[N])
{
    std::vector<std::string> keys;
    for (const ExpectedSetting &s : table)
        keys.emplace_back(s.target_key);
    return keys;
}

// Creating video.conf from nothing: every setting of the common group and of
// the first `channels` channels, in table order (command_log.h).
std::vector<LogRecord> initialising_records(int channels, int num_channels)
{
    std::vector<LogRecord> records;
    for (const std::string &message :
         command_log::initialising_messages(table_master(channels, std::to_string(num_channels))))
        records.push_back(debug_record(message));
    return records;
}

// One warning for each channel setting, in table order. The reason is had by reading the same
// value from the same master, so the master must be in the state the pass saw.
std::vector<LogRecord> unreadable_channel_records(GKeyFile *master, const char *master_group)
{
    std::vector<LogRecord> records;
    for (const ExpectedSetting &s : expected_channel_settings)
        records.push_back(
            warning_record(std::string("Failed to sync ") + s.master_key + ": " +
                           glib_reasons::read_value(master, master_group, s.master_key, s.type)));
    return records;
}

// A line GLib does not take, which ends the load of a file where it stands.
constexpr char kBadLine[] = "this line is neither a group nor a key\n";

// Masks the random part of a temporary file's name in the messages, so that records of two
// separate save attempts can be compared.
std::vector<LogRecord> masked(std::vector<LogRecord> records, const std::string &path)
{
    for (LogRecord &record : records)
        record.message = glib_reasons::mask_temporary(record.message, path);
    return records;
}

// Appends b to a, which lets a test write its expected log in the order in which the pass logs.
std::vector<LogRecord> operator+(std::vector<LogRecord> a, const std::vector<LogRecord> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test gets its own directory, target path and log capture. target_ is not const because one
// test points it into a directory that does not exist.
class SyncPass : public testing::Test {
protected:
    // TRUE means the target already matched; a write, a failed save and an unreadable channel
    // count give FALSE.
    gboolean run(GKeyFile *master)
    {
        sync_dir_ = -1; // neither TRUE nor FALSE: the pass must set it
        return sync_target_conf(master, target_.c_str(), &sync_dir_);
    }

    // A first run from nothing, whose file the test goes on from.
    std::string write_fresh_target(GKeyFile *master)
    {
        run(master);
        log_.clear();
        const std::optional<std::string> bytes = files::read(target_);
        EXPECT_TRUE(bytes) << target_ << " was not written";
        return bytes.value_or("");
    }

    files::TempDir dir_{"kvs-unit"};
    std::string target_ = dir_.file("video.conf");
    gboolean sync_dir_ = -1;
    LogCapture log_;
};

TEST_F(SyncPass, FreshTargetGetsEverySettingInTableOrder)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(),
                        initialising_records(2, 2) +
                            std::vector<LogRecord>{info_record("Writing " + target_)});
    EXPECT_EQ(files::list(dir_.path()), std::vector<std::string>{"video.conf"})
        << "a missing target is a first boot: nothing to keep";

    g_autoptr(GKeyFile) written = key_file_from_path(target_);
    EXPECT_EQ(group_names(written),
              (std::vector<std::string>{"Common", "VideoChannel 0", "VideoChannel 1"}));
    EXPECT_EQ(key_names(written, "Common"), target_keys(expected_common_settings));
    EXPECT_EQ(raw_value(written, "Common", "num-channels"), "2");
    EXPECT_EQ(raw_value(written, "Common", "num-sources"), "2");
    EXPECT_EQ(raw_value(written, "Common", "signed-video-supported"), "true");
    for (int i = 0; i < 2; i++) {
        const std::string group = "VideoChannel " + std::to_string(i);
        SCOPED_TRACE(group);
        EXPECT_EQ(key_names(written, group.c_str()), target_keys(expected_channel_settings));
        // Channels count from 1 in the master and from 0 in the target: i = 0 is the master's
        // Channel 1 and the target's VideoChannel 0, with the expected text in values[0].
        for (const ExpectedSetting &s : expected_channel_settings)
            EXPECT_EQ(raw_value(written, group.c_str(), s.target_key), s.values[i]) << s.target_key;
    }
}

TEST_F(SyncPass, SecondRunLeavesTheFileAlone)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    const std::string first = write_fresh_target(master);
    // The bytes alone would not tell an untouched file from one replaced by the same content; the
    // stamp is compared for that.
    const std::optional<files::Stamp> stamp = files::stamp_of(target_);
    ASSERT_TRUE(stamp);

    EXPECT_TRUE(run(master));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(),
                        (std::vector<LogRecord>{info_record(target_ + " is in sync")}));
    EXPECT_EQ(files::read(target_), first);
    EXPECT_EQ(files::stamp_of(target_), stamp);
    EXPECT_EQ(files::list(dir_.path()), std::vector<std::string>{"video.conf"});
}

TEST_F(SyncPass, OneChangedValueIsTheOnlyUpdate)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    std::string expected = write_fresh_target(master);
    g_key_file_set_integer(master, "Channel 2", "FramesPerSecond", 15);

    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_PRED_FORMAT2(
        record_lists::same, log_.records(),
        (std::vector<LogRecord>{debug_record("Updated 'FramesPerSecond' from 25 to 15"),
                                info_record("Writing " + target_)}));
    // Channel 1 runs at 30 fps, so the only 25 is channel 2's.
    const std::string old_line = "frames-per-second=25\n";
    // Only this line may differ from the first file. Were it absent, find() would give npos and
    // replace() would throw.
    expected.replace(expected.find(old_line), old_line.size(), "frames-per-second=15\n");
    EXPECT_EQ(files::read(target_), expected);
    EXPECT_EQ(files::list(dir_.path()), std::vector<std::string>{"video.conf"})
        << "a target that loaded is replaced without a kept copy";
}

class SyncPassChannelCount : public SyncPass, public testing::WithParamInterface<int> {};

TEST_P(SyncPassChannelCount, OnlyTheCommonSettingsAreCompared)
{
    const int count = GetParam();
    // The master holds two complete channel groups, but a count of zero or less names none of
    // them, so they are neither written nor complained about.
    g_autoptr(GKeyFile) master = key_file_from_text(master_text(2, std::to_string(count)));

    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(),
                        initialising_records(0, count) +
                            std::vector<LogRecord>{info_record("Writing " + target_)});
    g_autoptr(GKeyFile) written = key_file_from_path(target_);
    EXPECT_EQ(group_names(written), std::vector<std::string>{"Common"});
    EXPECT_EQ(key_names(written, "Common"), target_keys(expected_common_settings));
    EXPECT_EQ(raw_value(written, "Common", "num-channels"), std::to_string(count));
}

INSTANTIATE_TEST_SUITE_P(NoChannels, SyncPassChannelCount, testing::Values(0, -1, G_MININT),
                         [](const testing::TestParamInfo<int> &row) {
                             // Test names allow only letters, digits and underscores, so the minus
                             // sign of the value cannot appear.
                             return std::string(row.param == 0    ? "zero"
                                                : row.param == -1 ? "minus_one"
                                                                  : "int_min");
                         });

struct CountCase {
    const char *name;
    const char *num_channels; // nullptr: the key is missing
};

void PrintTo(const CountCase &row, std::ostream *os)
{
    *os << row.name;
}

class SyncPassUnreadableCount : public SyncPass, public testing::WithParamInterface<CountCase> {};

TEST_P(SyncPassUnreadableCount, NeitherCreatesNorTouchesTheTarget)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    // Set as a raw value, since the row's text need not be an integer.
    if (GetParam().num_channels)
        g_key_file_set_value(master, "Common", "NumChannels", GetParam().num_channels);
    else
        g_key_file_remove_key(master, "Common", "NumChannels", nullptr);
    const std::vector<LogRecord> warning = {
        warning_record("Failed to get NumChannels from master keyfile")};

    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(), warning);
    EXPECT_FALSE(files::exists(target_));

    // Its count of 1 differs from what a complete two-channel master asks for, so a pass that went
    // on despite the unreadable count would show up as a changed file.
    const std::string existing = "# hand-made\n[Common]\nnum-channels=1\n";
    ASSERT_TRUE(files::write(target_, existing));
    const std::optional<files::Stamp> stamp = files::stamp_of(target_);
    ASSERT_TRUE(stamp);
    log_.clear();
    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(), warning);
    EXPECT_EQ(files::read(target_), existing);
    EXPECT_EQ(files::stamp_of(target_), stamp);
}

// 4294967298 is 2^32 + 2: cut to 32 bits it would read as 2, the very number of groups in the
// master, and pass unnoticed. It must count as unreadable instead.
INSTANTIATE_TEST_SUITE_P(Rows, SyncPassUnreadableCount,
                         testing::Values(CountCase{"missing", nullptr},
                                         CountCase{"not_a_number", "two"},
                                         CountCase{"beyond_32_bits", "4294967298"}),
                         [](const testing::TestParamInfo<CountCase> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(SyncPass, UnmappedGroupsAndKeysAreKeptAndNewOnesAppended)
{
    // Channel 5 is beyond the count; osd-text and overlay-enabled are not
    // mapped. The values are kept as written, escapes and all.
    const std::string extra_group = "[VideoChannel 5]\n"
                                    "resolution=640x480\n"
                                    "osd-text=\\sCam 5 \\\\ Entr\xc3\xa9"
                                    "e\n";
    // The e after \xc3\xa9 is in a separate literal because a hex escape takes in every hex digit
    // that follows, and e is one. The \s in the file is GLib's escape for a space, which must come
    // back as written and not as a plain space.
    ASSERT_TRUE(files::write(
        target_, "# edited on site\n" + extra_group +
                     "\n[VideoChannel 0]\noverlay-enabled=true\nframes-per-second=12\n"));
    g_autoptr(GKeyFile) master = complete_master(2);

    // The target has frames-per-second=12 for VideoChannel 0, so that one setting is an update in
    // place of an initialisation. The record with 30 can only be channel 1's, as channel 2 runs at
    // 25.
    std::vector<LogRecord> expected = initialising_records(2, 2);
    *std::find(expected.begin(), expected.end(),
               debug_record("Initializing 'FramesPerSecond' to 30")) =
        debug_record("Updated 'FramesPerSecond' from 12 to 30");
    expected.push_back(info_record("Writing " + target_));
    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(), expected);

    const std::optional<std::string> written_text = files::read(target_);
    ASSERT_TRUE(written_text);
    EXPECT_NE(written_text->find(extra_group), std::string::npos) << *written_text;
    g_autoptr(GKeyFile) written = key_file_from_path(target_);
    // Groups already in the file keep their places. Common is synced before the channels, so it is
    // appended first and VideoChannel 1 after it.
    EXPECT_EQ(group_names(written), (std::vector<std::string>{"VideoChannel 5", "VideoChannel 0",
                                                              "Common", "VideoChannel 1"}));
    // The two keys already there come first, in file order; the other settings follow in table
    // order, without a second frames-per-second.
    std::vector<std::string> channel0 = {"overlay-enabled", "frames-per-second"};
    for (const ExpectedSetting &s : expected_channel_settings)
        if (std::string(s.target_key) != "frames-per-second")
            channel0.emplace_back(s.target_key);
    EXPECT_EQ(key_names(written, "VideoChannel 0"), channel0);
    EXPECT_EQ(raw_value(written, "VideoChannel 0", "overlay-enabled"), "true");
}

// A malformed target, and what lies beside it from earlier runs, at the name
// it is kept at or at the name the keep links it to first.
struct KeepCase {
    const char *name;
    void (*set_up)(const std::string &target, const std::string &kept_path);
    int keep_error; // 0: kept; else the errno that the keep fails with
};

void PrintTo(const KeepCase &row, std::ostream *os)
{
    *os << row.name;
}

void nothing_beside(const std::string &, const std::string &) {}

void earlier_kept_file(const std::string &, const std::string &kept)
{
    ASSERT_TRUE(files::write(kept, "[Common]\nnum-channels=4\n" + std::string(kBadLine)));
}

// A run killed between its link and its rename leaves the link; the target
// may have been replaced since.
void link_of_a_killed_run(const std::string &, const std::string &kept)
{
    // Occupies the name the keep links to first, where link() would fail with EEXIST. Its content
    // must not end up at the kept name.
    ASSERT_TRUE(files::write(kept + ".tmp", "[Common]\nnum-channels=4\n"));
}

// A run killed after its keep and before its write leaves the kept name as
// the target's second one.
void keep_of_a_killed_run(const std::string &target, const std::string &kept)
{
    // POSIX rename() succeeds and does nothing when both names are links to the same file, so the
    // temporary link would survive it here. The listing at the end of the test checks that it is
    // gone.
    ASSERT_EQ(link(target.c_str(), kept.c_str()), 0);
}

void directory_at_the_kept_name(const std::string &, const std::string &kept)
{
    // A file cannot be renamed onto a directory; the attempt fails with EISDIR. The file put
    // inside shows afterwards that the directory was left as it was.
    ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
    ASSERT_TRUE(files::write(kept + "/notes", "site notes\n"));
}

class SyncPassKeep : public SyncPass, public testing::WithParamInterface<KeepCase> {};

TEST_P(SyncPassKeep, MalformedTargetIsKeptThenRewrittenEvenWhenEveryValueMatched)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    const std::string good = write_fresh_target(master);
    // The bad line comes last, so the values are read before the load fails. Nothing is left to
    // update and no debug record is expected, yet the file has to be rewritten to lose the line.
    const std::string malformed = good + kBadLine;
    ASSERT_TRUE(files::write(target_, malformed));
    const std::string kept = command_log::kept_path(target_);
    // An ASSERT inside a helper returns from the helper only; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(GetParam().set_up(target_, kept));
    const std::optional<files::Stamp> before = files::stamp_of(target_);
    ASSERT_TRUE(before);
    // Built before the run, which may replace the file the reason is read from.
    const LogRecord load_failed =
        warning_record(command_log::load_failed_text(target_, glib_reasons::load_file(target_)));

    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    if (GetParam().keep_error == 0) {
        EXPECT_PRED_FORMAT2(
            record_lists::same, log_.records(),
            (std::vector<LogRecord>{load_failed, info_record(command_log::kept_text(target_)),
                                    info_record("Writing " + target_)}));
        EXPECT_EQ(files::read(target_), good);
        // The very file, not a copy of it: its owner and mode go with it.
        EXPECT_EQ(files::read(kept), malformed);
        EXPECT_EQ(files::stamp_of(kept), before) << "not the target's inode";
    } else {
        // When the file cannot be kept the pass stops there: no "Writing" record, and the
        // malformed target stays.
        EXPECT_PRED_FORMAT2(
            record_lists::same, log_.records(),
            (std::vector<LogRecord>{load_failed,
                                    warning_record(command_log::keep_failed_text(
                                        target_, glib_reasons::system(GetParam().keep_error)))}));
        EXPECT_EQ(files::read(target_), malformed) << "replaced though it could not be kept";
        EXPECT_EQ(files::stamp_of(target_), before);
        EXPECT_EQ(files::list(kept), std::vector<std::string>{"notes"});
    }
    // No second name of the target is left behind, whatever happened.
    EXPECT_EQ(files::list(dir_.path()), (std::vector<std::string>{"video.conf", "video.conf.old"}));
}

INSTANTIATE_TEST_SUITE_P(
    Beside, SyncPassKeep,
    testing::Values(KeepCase{"nothing", nothing_beside, 0},
                    KeepCase{"an_earlier_kept_file", earlier_kept_file, 0},
                    KeepCase{"the_link_of_a_killed_run", link_of_a_killed_run, 0},
                    KeepCase{"the_keep_of_a_killed_run", keep_of_a_killed_run, 0},
                    KeepCase{"a_directory_at_the_kept_name", directory_at_the_kept_name, EISDIR}),
    [](const testing::TestParamInfo<KeepCase> &row) { return std::string(row.param.name); });

TEST_F(SyncPass, DirectoryAtTheTargetIsNamedAndNotKept)
{
    ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
    g_autoptr(GKeyFile) master = complete_master(1);
    // Both reasons are asked for while only the directory is there. The save reason can name a
    // temporary file with a random part, hence the masking on both sides below.
    const std::string load_reason = glib_reasons::load_file(target_);
    const std::string save_reason = glib_reasons::save_file(target_);

    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    // A directory yields no values, so the expected log initialises every setting and goes on to
    // the save, which cannot replace a directory with a file. No record of a kept copy is
    // expected.
    EXPECT_PRED_FORMAT2(
        record_lists::same, masked(log_.records(), target_),
        masked(std::vector<LogRecord>{warning_record(
                   command_log::load_failed_text(target_, load_reason))} +
                   initialising_records(1, 1) +
                   std::vector<LogRecord>{
                       info_record("Writing " + target_),
                       warning_record("Failed to save file " + target_ + " : " + save_reason)},
               target_));
    struct stat st {};
    ASSERT_EQ(lstat(target_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(files::list(dir_.path()), std::vector<std::string>{"video.conf"});
}

TEST_F(SyncPass, SymlinkToAMalformedFileIsReplacedAndWhatItPointsToLeftAlone)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    const std::string good = write_fresh_target(master);
    const std::string pointee = dir_.file("site.conf");
    ASSERT_TRUE(files::write(pointee, good + kBadLine));
    // symlink() fails on a name that exists, so the fresh file goes first. The link text is
    // relative and resolves in the target's own directory.
    ASSERT_EQ(unlink(target_.c_str()), 0);
    ASSERT_EQ(symlink("site.conf", target_.c_str()), 0);
    const std::optional<files::Stamp> pointee_before = files::stamp_of(pointee);
    ASSERT_TRUE(pointee_before);
    const std::string reason = glib_reasons::load_file(target_);

    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    // No record of a kept copy: the malformed bytes live on in site.conf, which the replaced link
    // pointed to.
    EXPECT_PRED_FORMAT2(
        record_lists::same, log_.records(),
        (std::vector<LogRecord>{warning_record(command_log::load_failed_text(target_, reason)),
                                info_record("Writing " + target_)}));
    struct stat st {};
    // lstat() reports on the name itself; stat() would follow a link and see a regular file either
    // way.
    ASSERT_EQ(lstat(target_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was not replaced by a file";
    EXPECT_EQ(files::read(target_), good);
    EXPECT_EQ(files::read(pointee), good + kBadLine);
    EXPECT_EQ(files::stamp_of(pointee), pointee_before);
    EXPECT_EQ(files::list(dir_.path()), (std::vector<std::string>{"site.conf", "video.conf"}));
}

TEST_F(SyncPass, CommentsStayWhileInSyncAndGoOnRewrite)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    const std::string good = write_fresh_target(master);
    const std::string commented = "# tuned by the installer\n" + good + "# end of file\n";
    ASSERT_TRUE(files::write(target_, commented));

    // Comments are no difference in values, so the file counts as in sync and its bytes stay.
    EXPECT_TRUE(run(master));
    EXPECT_EQ(files::read(target_), commented);

    g_key_file_set_string(master, "Channel 1", "Resolution", "2560x1440");
    log_.clear();
    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_PRED_FORMAT2(
        record_lists::same, log_.records(),
        (std::vector<LogRecord>{debug_record("Updated 'Resolution' from 1920x1080 to 2560x1440"),
                                info_record("Writing " + target_)}));
    const std::optional<std::string> rewritten = files::read(target_);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->find('#'), std::string::npos);
}

TEST_F(SyncPass, ChannelMissingFromMasterIsReportedPerSettingAndLeftAlone)
{
    // NumChannels says 2 but only one channel group exists, so each setting of Channel 2 fails to
    // read.
    g_autoptr(GKeyFile) master = key_file_from_text(master_text(1, "2"));
    ASSERT_TRUE(files::write(target_, "[VideoChannel 1]\nresolution=800x600\n"));

    // Channel 2's warnings come after the records of Common and Channel 1, since the channels are
    // taken in order.
    std::vector<LogRecord> expected =
        initialising_records(1, 2) + unreadable_channel_records(master, "Channel 2");
    expected.push_back(info_record("Writing " + target_));
    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(), expected);

    g_autoptr(GKeyFile) written = key_file_from_path(target_);
    EXPECT_EQ(group_names(written),
              (std::vector<std::string>{"VideoChannel 1", "Common", "VideoChannel 0"}));
    // A setting that fails to read is neither added to the target's group nor removed from it: the
    // old resolution stays and no other key joins it.
    EXPECT_EQ(key_names(written, "VideoChannel 1"), std::vector<std::string>{"resolution"});
    EXPECT_EQ(raw_value(written, "VideoChannel 1", "resolution"), "800x600");
}

TEST_F(SyncPass, UnreadableChannelValuesDoNotForceAWrite)
{
    g_autoptr(GKeyFile) master = complete_master(2);
    const std::string good = write_fresh_target(master);
    const std::optional<files::Stamp> stamp = files::stamp_of(target_);
    ASSERT_TRUE(stamp);
    // One unreadable text per type: not a number, not a boolean, and for strings a byte that is
    // not valid UTF-8.
    for (const ExpectedSetting &s : expected_channel_settings)
        g_key_file_set_value(master, "Channel 2", s.master_key,
                             s.type == G_TYPE_INT       ? "n/a"
                             : s.type == G_TYPE_BOOLEAN ? "maybe"
                                                        : "not \xff utf-8");

    // The warnings alone do not put the target out of sync: the values that do read still match,
    // so there is no write and the run returns TRUE.
    EXPECT_TRUE(run(master));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(),
                        unreadable_channel_records(master, "Channel 2") +
                            std::vector<LogRecord>{info_record(target_ + " is in sync")});
    EXPECT_EQ(files::read(target_), good);
    EXPECT_EQ(files::stamp_of(target_), stamp);
}

TEST_F(SyncPass, MissingDirectoryFailsTheSave)
{
    // The parent directory is not created, so the target counts as missing and every setting is
    // initialised before the save fails.
    target_ = dir_.file("kestrune") + "/video.conf";
    g_autoptr(GKeyFile) master = complete_master(1);

    EXPECT_FALSE(run(master));
    EXPECT_EQ(sync_dir_, TRUE);
    const std::vector<LogRecord> &records = log_.records();
    // The settings of Common and one channel, then the "Writing" record and the failed save.
    // Fatal, because back() and end() - 1 below need a log that is not empty.
    ASSERT_EQ(records.size(),
              std::size(expected_common_settings) + std::size(expected_channel_settings) + 2u);
    EXPECT_PRED_FORMAT2(
        record_lists::same, std::vector<LogRecord>(records.begin(), records.end() - 1),
        initialising_records(1, 1) + std::vector<LogRecord>{info_record("Writing " + target_)});

    // GLib names the temporary file it failed to create; its random part
    // differs from one attempt to the next.
    const std::string reason = glib_reasons::save_file(target_);
    EXPECT_EQ(records.back().level, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(
        glib_reasons::mask_temporary(records.back().message, target_),
        glib_reasons::mask_temporary("Failed to save file " + target_ + " : " + reason, target_));
    EXPECT_FALSE(files::exists(dir_.file("kestrune")));
}

} // namespace
