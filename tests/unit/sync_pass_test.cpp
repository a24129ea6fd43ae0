#include "sync_pass.h"

#include "log_capture.h"
#include "test_files.h"

#include <glib-object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The channel settings video.conf receives, written out here on their own so
// that a misspelt or reordered row in the product's table shows. Values are
// those of a two-stream unit: channel 1 the main stream, channel 2 a
// substream, different wherever they can be so that a channel mix-up shows.
struct Setting {
    const char *master_key;
    const char *target_key;
    GType type;
    const char *value[2]; // master text for Channel 1 and Channel 2
};

const Setting channel_settings[] = {
    {"ColorEnabled", "color-enabled", G_TYPE_BOOLEAN, {"true", "false"}},
    {"Compression", "compression", G_TYPE_INT, {"30", "40"}},
    {"Duration", "duration", G_TYPE_INT, {"0", "3600"}},
    {"Enabled", "enabled", G_TYPE_BOOLEAN, {"true", "true"}},
    {"FrameSkipMode", "frame-skip-mode", G_TYPE_STRING, {"drop", "empty"}},
    {"FramesPerSecond", "frames-per-second", G_TYPE_INT, {"30", "25"}},
    {"H264PsEnabled", "h264-ps-enabled", G_TYPE_BOOLEAN, {"false", "true"}},
    {"H264Profile", "h264-profile", G_TYPE_STRING, {"high", "main"}},
    {"H265PsEnabled", "h265-ps-enabled", G_TYPE_BOOLEAN, {"true", "false"}},
    {"LayersEnabled", "layers-enabled", G_TYPE_BOOLEAN, {"false", "true"}},
    {"MirrorEnabled", "mirror-enabled", G_TYPE_BOOLEAN, {"false", "true"}},
    {"MpegPcount", "mpeg-pcount", G_TYPE_INT, {"32", "16"}},
    {"NumFrames", "num-frames", G_TYPE_INT, {"0", "100"}},
    {"Palette", "palette", G_TYPE_STRING, {"yuv420p", "y8"}},
    {"RcAbrMaxBitrate", "rc-abr-max-bitrate", G_TYPE_INT, {"8000", "2000"}},
    {"RcAbrRetentionTime", "rc-abr-retention-time", G_TYPE_INT, {"86400", "43200"}},
    {"RcAbrTargetBitrate", "rc-abr-target-bitrate", G_TYPE_INT, {"4000", "1000"}},
    {"RcMaxBitrate", "rc-max-bitrate", G_TYPE_INT, {"6000", "1500"}},
    {"RcMode", "rc-mode", G_TYPE_STRING, {"vbr", "cbr"}},
    {"RcPriority", "rc-priority", G_TYPE_STRING, {"framerate", "quality"}},
    {"Resolution", "resolution", G_TYPE_STRING, {"1920x1080", "640x360"}},
    {"SignedVideoEnabled", "signed-video-enabled", G_TYPE_BOOLEAN, {"false", "true"}},
    {"Source", "source", G_TYPE_STRING, {"sensor0", "sensor1"}},
    {"SquarePixelEnabled", "square-pixel-enabled", G_TYPE_BOOLEAN, {"true", "false"}},
    {"UserDataEnabled", "user-data-enabled", G_TYPE_BOOLEAN, {"false", "true"}},
    {"UserDataInterval", "user-data-interval", G_TYPE_INT, {"1", "30"}},
    {"ZProfile", "z-profile", G_TYPE_STRING, {"classic", "storage"}},
    {"ZProfileLevel", "z-profile-level", G_TYPE_INT, {"3", "5"}},
    {"ZChromaQPMode", "z-chroma-qp-mode", G_TYPE_STRING, {"off", "dynamic"}},
    {"ZFpsMode", "z-fps-mode", G_TYPE_STRING, {"fixed", "dynamic"}},
    {"ZGdr", "z-gdr", G_TYPE_STRING, {"off", "on"}},
    {"ZGopMode", "z-gop-mode", G_TYPE_STRING, {"fixed", "dynamic"}},
    {"ZMaxGopLength", "z-max-gop-length", G_TYPE_INT, {"300", "1200"}},
    {"ZMinFps", "z-min-fps", G_TYPE_STRING, {"15", "5"}},
    {"ZStrength", "z-strength", G_TYPE_STRING, {"10", "30"}},
};

std::string channel_group_text(int index)
{
    std::string text = "\n[Channel " + std::to_string(index + 1) + "]\n";
    for (const Setting &s : channel_settings)
        text += std::string(s.master_key) + "=" + s.value[index] + "\n";
    // Not copied: the master holds more than video.conf wants.
    text += "Rotation=0\n";
    return text;
}

// A master as the two layers merge into, with `groups` channel groups and
// the given NumChannels text (normally the number of groups).
std::string master_text(int groups, const std::string &num_channels)
{
    std::string text = "[Common]\nNumChannels=" + num_channels + "\nNumSources=2\n"
                       "SignedVideoSupported=true\n";
    for (int i = 0; i < groups; i++)
        text += channel_group_text(i);
    return text;
}

KeyFilePtr complete_master(int channels)
{
    return key_file_from_text(master_text(channels, std::to_string(channels)));
}

std::vector<std::string> channel_target_keys()
{
    std::vector<std::string> keys;
    for (const Setting &s : channel_settings)
        keys.emplace_back(s.target_key);
    return keys;
}

const std::vector<std::string> common_keys = {"num-channels", "num-sources",
                                              "signed-video-supported"};

// Creating video.conf from nothing: every setting of the common group and of
// the first `channels` channels, in table order.
std::vector<LogRecord> initialising_records(int channels, int num_channels)
{
    std::vector<LogRecord> records = {
        debug_record("Initializing 'NumChannels' to " + std::to_string(num_channels)),
        debug_record("Initializing 'NumSources' to 2"),
        debug_record("Initializing 'SignedVideoSupported' to true"),
    };
    for (int i = 0; i < channels; i++)
        for (const Setting &s : channel_settings)
            records.push_back(debug_record(std::string("Initializing '") + s.master_key +
                                           "' to " + s.value[i]));
    return records;
}

// GLib's reason for not reading a setting from master_group, as the pass
// must pass it on.
std::string master_read_error(GKeyFile *master, const char *master_group, const Setting &s)
{
    GError *error = nullptr;
    if (s.type == G_TYPE_INT)
        g_key_file_get_integer(master, master_group, s.master_key, &error);
    else if (s.type == G_TYPE_BOOLEAN)
        g_key_file_get_boolean(master, master_group, s.master_key, &error);
    else
        g_free(g_key_file_get_string(master, master_group, s.master_key, &error));
    if (error == nullptr) {
        ADD_FAILURE() << s.master_key << " is readable in " << master_group;
        return {};
    }
    std::string message = error->message;
    g_error_free(error);
    return message;
}

std::vector<LogRecord> unreadable_channel_records(GKeyFile *master, const char *master_group)
{
    std::vector<LogRecord> records;
    for (const Setting &s : channel_settings)
        records.push_back(warning_record(std::string("Failed to sync ") + s.master_key + ": " +
                                         master_read_error(master, master_group, s)));
    return records;
}

std::vector<LogRecord> operator+(std::vector<LogRecord> a, const std::vector<LogRecord> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The random part of a temporary file name next to path, which differs
// between two attempts to save.
std::string mask_temp_name(std::string message, const std::string &path)
{
    const std::string prefix = path + ".";
    const std::string::size_type at = message.find(prefix);
    if (at != std::string::npos && message.size() >= at + prefix.size() + 6)
        message.replace(at + prefix.size(), 6, "XXXXXX");
    return message;
}

class SyncPass : public testing::Test {
protected:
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
        return read_file(target_);
    }

    TempDir dir_;
    std::string target_ = dir_.file("video.conf");
    gboolean sync_dir_ = -1;
    LogCapture log_;
};

TEST_F(SyncPass, FreshTargetGetsEverySettingInTableOrder)
{
    const KeyFilePtr master = complete_master(2);
    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_EQ(log_.records(), initialising_records(2, 2) + std::vector<LogRecord>{
                                  info_record("Writing " + target_)});

    const KeyFilePtr written = key_file_from_path(target_);
    EXPECT_EQ(group_names(written.get()),
              (std::vector<std::string>{"Common", "VideoChannel 0", "VideoChannel 1"}));
    EXPECT_EQ(key_names(written.get(), "Common"), common_keys);
    EXPECT_EQ(raw_value(written.get(), "Common", "num-channels"), "2");
    EXPECT_EQ(raw_value(written.get(), "Common", "num-sources"), "2");
    EXPECT_EQ(raw_value(written.get(), "Common", "signed-video-supported"), "true");
    for (int i = 0; i < 2; i++) {
        const std::string group = "VideoChannel " + std::to_string(i);
        SCOPED_TRACE(group);
        EXPECT_EQ(key_names(written.get(), group.c_str()), channel_target_keys());
        for (const Setting &s : channel_settings)
            EXPECT_EQ(raw_value(written.get(), group.c_str(), s.target_key), s.value[i])
                << s.target_key;
    }
}

TEST_F(SyncPass, SecondRunLeavesTheFileAlone)
{
    const KeyFilePtr master = complete_master(2);
    const std::string first = write_fresh_target(master.get());
    const FileStamp stamp = stamp_of(target_);

    EXPECT_TRUE(run(master.get()));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_EQ(log_.records(), (std::vector<LogRecord>{info_record(target_ + " is in sync")}));
    EXPECT_EQ(read_file(target_), first);
    EXPECT_EQ(stamp_of(target_), stamp);
}

TEST_F(SyncPass, OneChangedValueIsTheOnlyUpdate)
{
    const KeyFilePtr master = complete_master(2);
    std::string expected = write_fresh_target(master.get());
    g_key_file_set_integer(master.get(), "Channel 2", "FramesPerSecond", 15);

    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_EQ(log_.records(),
              (std::vector<LogRecord>{debug_record("Updated 'FramesPerSecond' from 25 to 15"),
                                      info_record("Writing " + target_)}));
    // Channel 1 runs at 30 fps, so the only 25 is channel 2's.
    const std::string old_line = "frames-per-second=25\n";
    expected.replace(expected.find(old_line), old_line.size(), "frames-per-second=15\n");
    EXPECT_EQ(read_file(target_), expected);
}

class SyncPassChannelCount : public SyncPass, public testing::WithParamInterface<int> {};

TEST_P(SyncPassChannelCount, OnlyTheCommonSettingsAreCompared)
{
    const int count = GetParam();
    const KeyFilePtr master = key_file_from_text(master_text(2, std::to_string(count)));

    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_EQ(log_.records(), initialising_records(0, count) + std::vector<LogRecord>{
                                  info_record("Writing " + target_)});
    const KeyFilePtr written = key_file_from_path(target_);
    EXPECT_EQ(group_names(written.get()), std::vector<std::string>{"Common"});
    EXPECT_EQ(key_names(written.get(), "Common"), common_keys);
    EXPECT_EQ(raw_value(written.get(), "Common", "num-channels"), std::to_string(count));
}

INSTANTIATE_TEST_SUITE_P(NoChannels, SyncPassChannelCount, testing::Values(0, -1, G_MININT),
                         [](const testing::TestParamInfo<int> &row) {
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
    const KeyFilePtr master = complete_master(2);
    if (GetParam().num_channels)
        g_key_file_set_value(master.get(), "Common", "NumChannels", GetParam().num_channels);
    else
        g_key_file_remove_key(master.get(), "Common", "NumChannels", nullptr);
    const std::vector<LogRecord> warning = {
        warning_record("Failed to get NumChannels from master keyfile")};

    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_EQ(log_.records(), warning);
    EXPECT_FALSE(file_exists(target_));

    const std::string existing = "# hand-made\n[Common]\nnum-channels=1\n";
    write_file(target_, existing);
    const FileStamp stamp = stamp_of(target_);
    log_.clear();
    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_EQ(log_.records(), warning);
    EXPECT_EQ(read_file(target_), existing);
    EXPECT_EQ(stamp_of(target_), stamp);
}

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
                                    "osd-text=\\sCam 5 \\\\ Entr\xc3\xa9" "e\n";
    write_file(target_, "# edited on site\n" + extra_group +
                            "\n[VideoChannel 0]\noverlay-enabled=true\nframes-per-second=12\n");
    const KeyFilePtr master = complete_master(2);

    std::vector<LogRecord> expected = initialising_records(2, 2);
    *std::find(expected.begin(), expected.end(),
               debug_record("Initializing 'FramesPerSecond' to 30")) =
        debug_record("Updated 'FramesPerSecond' from 12 to 30");
    expected.push_back(info_record("Writing " + target_));
    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_EQ(log_.records(), expected);

    const std::string written_text = read_file(target_);
    EXPECT_NE(written_text.find(extra_group), std::string::npos) << written_text;
    const KeyFilePtr written = key_file_from_path(target_);
    EXPECT_EQ(group_names(written.get()),
              (std::vector<std::string>{"VideoChannel 5", "VideoChannel 0", "Common",
                                        "VideoChannel 1"}));
    std::vector<std::string> channel0 = {"overlay-enabled", "frames-per-second"};
    for (const Setting &s : channel_settings)
        if (std::string(s.target_key) != "frames-per-second")
            channel0.emplace_back(s.target_key);
    EXPECT_EQ(key_names(written.get(), "VideoChannel 0"), channel0);
    EXPECT_EQ(raw_value(written.get(), "VideoChannel 0", "overlay-enabled"), "true");
}

TEST_F(SyncPass, MalformedTargetIsRewrittenEvenWhenEveryValueMatched)
{
    const KeyFilePtr master = complete_master(2);
    const std::string good = write_fresh_target(master.get());
    write_file(target_, good + "this line is neither a group nor a key\n");

    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, TRUE);
    EXPECT_EQ(log_.records(), (std::vector<LogRecord>{info_record("Writing " + target_)}));
    EXPECT_EQ(read_file(target_), good);
}

TEST_F(SyncPass, CommentsStayWhileInSyncAndGoOnRewrite)
{
    const KeyFilePtr master = complete_master(2);
    const std::string good = write_fresh_target(master.get());
    const std::string commented = "# tuned by the installer\n" + good + "# end of file\n";
    write_file(target_, commented);

    EXPECT_TRUE(run(master.get()));
    EXPECT_EQ(read_file(target_), commented);

    g_key_file_set_string(master.get(), "Channel 1", "Resolution", "2560x1440");
    log_.clear();
    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_EQ(log_.records(),
              (std::vector<LogRecord>{debug_record("Updated 'Resolution' from 1920x1080 to 2560x1440"),
                                      info_record("Writing " + target_)}));
    EXPECT_EQ(read_file(target_).find('#'), std::string::npos);
}

TEST_F(SyncPass, ChannelMissingFromMasterIsReportedPerSettingAndLeftAlone)
{
    const KeyFilePtr master = key_file_from_text(master_text(1, "2"));
    write_file(target_, "[VideoChannel 1]\nresolution=800x600\n");

    std::vector<LogRecord> expected = initialising_records(1, 2) +
                                      unreadable_channel_records(master.get(), "Channel 2");
    expected.push_back(info_record("Writing " + target_));
    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_EQ(log_.records(), expected);

    const KeyFilePtr written = key_file_from_path(target_);
    EXPECT_EQ(group_names(written.get()),
              (std::vector<std::string>{"VideoChannel 1", "Common", "VideoChannel 0"}));
    EXPECT_EQ(key_names(written.get(), "VideoChannel 1"), std::vector<std::string>{"resolution"});
    EXPECT_EQ(raw_value(written.get(), "VideoChannel 1", "resolution"), "800x600");
}

TEST_F(SyncPass, UnreadableChannelValuesDoNotForceAWrite)
{
    KeyFilePtr master = complete_master(2);
    const std::string good = write_fresh_target(master.get());
    const FileStamp stamp = stamp_of(target_);
    for (const Setting &s : channel_settings)
        g_key_file_set_value(master.get(), "Channel 2", s.master_key,
                             s.type == G_TYPE_INT       ? "n/a"
                             : s.type == G_TYPE_BOOLEAN ? "maybe"
                                                        : "not \xff utf-8");

    EXPECT_TRUE(run(master.get()));
    EXPECT_EQ(sync_dir_, FALSE);
    EXPECT_EQ(log_.records(), unreadable_channel_records(master.get(), "Channel 2") +
                                  std::vector<LogRecord>{info_record(target_ + " is in sync")});
    EXPECT_EQ(read_file(target_), good);
    EXPECT_EQ(stamp_of(target_), stamp);
}

TEST_F(SyncPass, MissingDirectoryFailsTheSave)
{
    target_ = dir_.file("kestrune") + "/video.conf";
    const KeyFilePtr master = complete_master(1);

    EXPECT_FALSE(run(master.get()));
    EXPECT_EQ(sync_dir_, TRUE);
    const std::vector<LogRecord> &records = log_.records();
    ASSERT_EQ(records.size(), 3u + 35u + 2u);
    EXPECT_EQ(std::vector<LogRecord>(records.begin(), records.end() - 1),
              initialising_records(1, 1) + std::vector<LogRecord>{info_record("Writing " + target_)});

    // GLib names the temporary file it failed to create; its random part
    // differs from one attempt to the next.
    GError *error = nullptr;
    EXPECT_FALSE(g_key_file_save_to_file(master.get(), target_.c_str(), &error));
    ASSERT_NE(error, nullptr);
    const std::string reason = error->message;
    g_error_free(error);
    EXPECT_EQ(records.back().level, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(mask_temp_name(records.back().message, target_),
              mask_temp_name("Failed to save file " + target_ + " : " + reason, target_));
    EXPECT_FALSE(file_exists(dir_.file("kestrune")));
}

} // namespace
