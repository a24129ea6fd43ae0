#include "master_conf.h"

#include "key_files.h"
#include "log_capture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// GLib's own reason for failing to read path, as the loader must report it.
std::string read_error(const std::string &path)
{
    g_autofree gchar *contents = nullptr;
    g_autoptr(GError) error = nullptr;
    if (g_file_get_contents(path.c_str(), &contents, nullptr, &error)) {
        ADD_FAILURE() << path << " is readable";
        return {};
    }
    return error->message;
}

// GLib's own reason for rejecting text as a key file.
std::string parse_error(const std::string &text)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (g_key_file_load_from_data(key_file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << "text parses:\n" << text;
        return {};
    }
    return error->message;
}

class MasterLayers : public testing::Test {
protected:
    // Writes both layers byte for byte (NULs included) and merges them. The
    // caller owns the result.
    GKeyFile *merge(const std::string &defaults, const std::string &overrides)
    {
        write_file(defaults_, defaults);
        write_file(overrides_, overrides);
        return load();
    }

    GKeyFile *load() { return load_master_layers(defaults_.c_str(), overrides_.c_str()); }

    TempDir dir_;
    const std::string defaults_ = dir_.file("defaults.conf");
    const std::string overrides_ = dir_.file("overrides.conf");
    LogCapture log_;
};

TEST_F(MasterLayers, OverridesWinAndEachLayerKeepsItsOwnKeys)
{
    g_autoptr(GKeyFile) master = merge("[Common]\n"
                                    "NumChannels=1\n"
                                    "\n"
                                    "[Channel 1]\n"
                                    "Resolution=1920x1080\n"
                                    "FramesPerSecond=25\n",
                                    "# site tuning\n"
                                    "[Channel 1]\n"
                                    "FramesPerSecond=30\n"
                                    "RcMode=vbr\n"
                                    "\n"
                                    "[Channel 2]\n"
                                    "Resolution=1280x720\n");
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(group_names(master),
              (std::vector<std::string>{"Common", "Channel 1", "Channel 2"}));
    EXPECT_EQ(raw_value(master, "Channel 1", "FramesPerSecond"), "30");
    EXPECT_EQ(raw_value(master, "Channel 1", "Resolution"), "1920x1080");
    EXPECT_EQ(raw_value(master, "Channel 1", "RcMode"), "vbr");
    EXPECT_EQ(raw_value(master, "Channel 2", "Resolution"), "1280x720");
    EXPECT_EQ(raw_value(master, "Common", "NumChannels"), "1");
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MasterLayers, DefaultsWithoutFinalNewlineDoNotRunIntoTheOverrides)
{
    g_autoptr(GKeyFile) master = merge("[Common]\nNumChannels=2", "[Channel 1]\nFramesPerSecond=30\n");
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(raw_value(master, "Common", "NumChannels"), "2");
    EXPECT_EQ(raw_value(master, "Channel 1", "FramesPerSecond"), "30");
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MasterLayers, LeadingOverrideKeysBelongToTheLastDefaultsGroup)
{
    g_autoptr(GKeyFile) master = merge("[Common]\n"
                                    "NumChannels=1\n"
                                    "[Channel 1]\n"
                                    "FramesPerSecond=25\n",
                                    "FramesPerSecond=30\n"
                                    "RcMode=cbr\n"
                                    "[Common]\n"
                                    "NumSources=2\n");
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(raw_value(master, "Channel 1", "FramesPerSecond"), "30");
    EXPECT_EQ(raw_value(master, "Channel 1", "RcMode"), "cbr");
    EXPECT_EQ(key_names(master, "Common"),
              (std::vector<std::string>{"NumChannels", "NumSources"}));
}

TEST_F(MasterLayers, EmptyOverridesGiveTheDefaults)
{
    const std::string defaults = "# shipped\n"
                                 "[Common]\n"
                                 "NumChannels=1\n"
                                 "NumSources=1\n"
                                 "[Channel 1]\n"
                                 "Resolution=1920x1080\n"
                                 "H264Profile=high\n";
    g_autoptr(GKeyFile) master = merge(defaults, "");
    ASSERT_NE(master, nullptr);
    g_autoptr(GKeyFile) parsed = key_file_from_text(defaults);
    EXPECT_EQ(key_file_text(master), key_file_text(parsed));
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MasterLayers, OverrideKeyWithoutAnyGroupDoesNotParse)
{
    const std::string overrides = "FramesPerSecond=30\n[Channel 1]\nResolution=1920x1080\n";
    g_autoptr(GKeyFile) master = merge("", overrides);
    EXPECT_EQ(master, nullptr);
    EXPECT_EQ(log_.records(), (std::vector<LogRecord>{warning_record(
                                  "Failed to load configuration: " + parse_error("\n" + overrides))}));
}

TEST_F(MasterLayers, SyntaxErrorInEitherLayerSpoilsTheWholeMaster)
{
    const std::string good_defaults = "[Common]\nNumChannels=1\n";
    const std::string good_overrides = "[Channel 1]\nFramesPerSecond=30\n";
    const struct {
        const char *broken;
        std::string defaults;
        std::string overrides;
    } cases[] = {
        {"defaults", "[Common\nNumChannels=1\n", good_overrides},
        {"overrides", good_defaults, "[Channel 1]\nFramesPerSecond 30\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.broken);
        log_.clear();
        g_autoptr(GKeyFile) master = merge(c.defaults, c.overrides);
        EXPECT_EQ(master, nullptr);
        EXPECT_EQ(log_.records(),
                  (std::vector<LogRecord>{warning_record(
                      "Failed to load configuration: " + parse_error(c.defaults + "\n" + c.overrides))}));
    }
}

TEST_F(MasterLayers, NulEndsTheDefaultsLayerOnly)
{
    // The line cut by the NUL still ends with the joining newline.
    g_autoptr(GKeyFile) master = merge("[Common]\nNumChannels=1\0002\n[Channel 9]\nResolution=640x480\n"s,
                                    "[Channel 1]\nFramesPerSecond=30\n");
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(group_names(master), (std::vector<std::string>{"Common", "Channel 1"}));
    EXPECT_EQ(raw_value(master, "Common", "NumChannels"), "1");
    EXPECT_EQ(raw_value(master, "Channel 1", "FramesPerSecond"), "30");
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MasterLayers, NulEndsTheOverridesLayerOnly)
{
    // What follows the NUL would not even parse.
    g_autoptr(GKeyFile) master = merge("[Common]\n"
                                    "NumChannels=1\n"
                                    "[Channel 1]\n"
                                    "FramesPerSecond=25\n"
                                    "Resolution=1920x1080\n",
                                    "[Channel 1]\nFramesPerSecond=30\n\0"
                                    "Resolution=640x480\nnot a key line\n[Channel 2]\nFramesPerSecond=15\n"s);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(group_names(master), (std::vector<std::string>{"Common", "Channel 1"}));
    EXPECT_EQ(raw_value(master, "Channel 1", "FramesPerSecond"), "30");
    EXPECT_EQ(raw_value(master, "Channel 1", "Resolution"), "1920x1080");
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MasterLayers, MissingDefaultsIsTheOnlyWarningEvenWithoutOverrides)
{
    g_autoptr(GKeyFile) master = load();
    EXPECT_EQ(master, nullptr);
    EXPECT_EQ(log_.records(), (std::vector<LogRecord>{warning_record(
                                  "Failed to read " + defaults_ + ": " + read_error(defaults_))}));
}

TEST_F(MasterLayers, MissingOverridesIsTheOnlyWarning)
{
    write_file(defaults_, "[Common]\nNumChannels=1\n");
    g_autoptr(GKeyFile) master = load();
    EXPECT_EQ(master, nullptr);
    EXPECT_EQ(log_.records(), (std::vector<LogRecord>{warning_record(
                                  "Failed to read " + overrides_ + ": " + read_error(overrides_))}));
}

} // namespace
