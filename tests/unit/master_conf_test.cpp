/*
 * Writes a defaults and an overrides layer into a temporary directory, loads them through
 * load_master_layers and checks the merged key file together with what was logged. The rows of
 * MasterMerge cover merges that succeed in silence; the tests for broken or missing layers expect
 * a null result and exactly one warning. Their failure reasons come from glib_reasons, which is
 * handed the joined text or the path, so GLib's wording is not spelled out here.
 */
#include "master_conf.h"

#include "files.h"
#include "glib_reasons.h"
#include "key_files.h"
#include "log_capture.h"
#include "record_lists.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// A temporary directory with the two layer paths and a log capture. Neither file exists until a
// test writes it, which is what the tests for missing layers rely on.
class MasterLayers : public testing::Test {
protected:
    // Writes both layers byte for byte (NULs included) and merges them. The
    // caller owns the result.
    GKeyFile *merge(const std::string &defaults, const std::string &overrides)
    {
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(files::write(defaults_, defaults));
        EXPECT_TRUE(files::write(overrides_, overrides));
        return load();
    }

    // Loads whatever is on disk at the two paths; called without merge() it can meet a missing
    // layer. The caller frees the result.
    GKeyFile *load() { return load_master_layers(defaults_.c_str(), overrides_.c_str()); }

    // Declared before the two paths, whose initialisers call it: members are built in declaration
    // order.
    files::TempDir dir_{"kvs-unit"};
    const std::string defaults_ = dir_.file("defaults.conf");
    const std::string overrides_ = dir_.file("overrides.conf");
    LogCapture log_;
};

// What a merged master must hold: its groups in order (when given), raw
// values, and the keys of a group in order; and nothing is logged.
struct RawValue {
    const char *group;
    const char *key;
    const char *value;
};

struct GroupKeys {
    const char *group;
    std::vector<std::string> keys;
};

// One successful merge. The layers are std::string so that a row can hold a NUL byte and what
// follows it.
struct MergeCase {
    const char *name;
    std::string defaults;
    std::string overrides;
    std::vector<std::string> groups; // empty: not checked
    std::vector<RawValue> values;
    // Defaulted so that rows which do not check key order can leave it out.
    std::vector<GroupKeys> keys = {};
};

void PrintTo(const MergeCase &row, std::ostream *os)
{
    *os << row.name;
}

class MasterMerge : public MasterLayers, public testing::WithParamInterface<MergeCase> {};

TEST_P(MasterMerge, HoldsWhatTheLayersSay)
{
    const MergeCase &c = GetParam();
    g_autoptr(GKeyFile) master = merge(c.defaults, c.overrides);
    ASSERT_NE(master, nullptr);
    if (!c.groups.empty()) {
        EXPECT_EQ(group_names(master), c.groups);
    }
    for (const RawValue &v : c.values)
        EXPECT_EQ(raw_value(master, v.group, v.key), v.value) << v.group << " / " << v.key;
    for (const GroupKeys &k : c.keys)
        EXPECT_EQ(key_names(master, k.group), k.keys) << k.group;
    EXPECT_TRUE(log_.records().empty());
}

// The expectations follow from parsing defaults, a newline and overrides as one text. In the row
// with leading override keys, FramesPerSecond=30 comes right after the defaults' [Channel 1] keys,
// so it replaces 25 there, and the reopened [Common] gains NumSources after NumChannels. In the
// NUL rows the s suffix keeps the bytes after the NUL; an octal escape takes at most three digits,
// so the 2 in \0002 is a plain character, and the value read must be 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, MasterMerge,
    testing::Values(
        MergeCase{"overrides_win_and_each_layer_keeps_its_own_keys",
                  "[Common]\n"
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
                  "Resolution=1280x720\n",
                  {"Common", "Channel 1", "Channel 2"},
                  {{"Channel 1", "FramesPerSecond", "30"},
                   {"Channel 1", "Resolution", "1920x1080"},
                   {"Channel 1", "RcMode", "vbr"},
                   {"Channel 2", "Resolution", "1280x720"},
                   {"Common", "NumChannels", "1"}}},
        MergeCase{"defaults_without_final_newline_do_not_run_into_the_overrides",
                  "[Common]\nNumChannels=2",
                  "[Channel 1]\nFramesPerSecond=30\n",
                  {},
                  {{"Common", "NumChannels", "2"}, {"Channel 1", "FramesPerSecond", "30"}}},
        MergeCase{"leading_override_keys_belong_to_the_last_defaults_group",
                  "[Common]\n"
                  "NumChannels=1\n"
                  "[Channel 1]\n"
                  "FramesPerSecond=25\n",
                  "FramesPerSecond=30\n"
                  "RcMode=cbr\n"
                  "[Common]\n"
                  "NumSources=2\n",
                  {},
                  {{"Channel 1", "FramesPerSecond", "30"}, {"Channel 1", "RcMode", "cbr"}},
                  {{"Common", {"NumChannels", "NumSources"}}}},
        // The line cut by the NUL still ends with the joining newline.
        MergeCase{"nul_ends_the_defaults_layer_only",
                  "[Common]\nNumChannels=1\0002\n[Channel 9]\nResolution=640x480\n"s,
                  "[Channel 1]\nFramesPerSecond=30\n",
                  {"Common", "Channel 1"},
                  {{"Common", "NumChannels", "1"}, {"Channel 1", "FramesPerSecond", "30"}}},
        // What follows the NUL would not even parse.
        MergeCase{
            "nul_ends_the_overrides_layer_only",
            "[Common]\n"
            "NumChannels=1\n"
            "[Channel 1]\n"
            "FramesPerSecond=25\n"
            "Resolution=1920x1080\n",
            "[Channel 1]\nFramesPerSecond=30\n\0"
            "Resolution=640x480\nnot a key line\n[Channel 2]\nFramesPerSecond=15\n"s,
            {"Common", "Channel 1"},
            {{"Channel 1", "FramesPerSecond", "30"}, {"Channel 1", "Resolution", "1920x1080"}}}),
    [](const testing::TestParamInfo<MergeCase> &row) { return std::string(row.param.name); });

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
    // Both sides are compared as text after parsing, so the newline that joins on an empty
    // overrides layer must make no difference.
    g_autoptr(GKeyFile) parsed = key_file_from_text(defaults);
    EXPECT_EQ(key_file_text(master), key_file_text(parsed));
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MasterLayers, OverrideKeyWithoutAnyGroupDoesNotParse)
{
    const std::string overrides = "FramesPerSecond=30\n[Channel 1]\nResolution=1920x1080\n";
    g_autoptr(GKeyFile) master = merge("", overrides);
    EXPECT_EQ(master, nullptr);
    // With empty defaults the joined text is only the newline and the overrides, so the first key
    // stands before any group header and GLib refuses it.
    EXPECT_PRED_FORMAT2(
        record_lists::same, log_.records(),
        (std::vector<LogRecord>{warning_record("Failed to load configuration: " +
                                               glib_reasons::parse("\n" + overrides))}));
}

TEST_F(MasterLayers, SyntaxErrorInEitherLayerSpoilsTheWholeMaster)
{
    const std::string good_defaults = "[Common]\nNumChannels=1\n";
    const std::string good_overrides = "[Channel 1]\nFramesPerSecond=30\n";
    // The first row lacks the closing bracket of a group header, the second the equals sign of a
    // key line. The other layer is well formed in both, and still nothing of it is returned.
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
        // The fixture lives through both rows, so the first row's warning would otherwise count
        // against the second.
        log_.clear();
        g_autoptr(GKeyFile) master = merge(c.defaults, c.overrides);
        EXPECT_EQ(master, nullptr);
        EXPECT_PRED_FORMAT2(record_lists::same, log_.records(),
                            (std::vector<LogRecord>{warning_record(
                                "Failed to load configuration: " +
                                glib_reasons::parse(c.defaults + "\n" + c.overrides))}));
    }
}

TEST_F(MasterLayers, MissingDefaultsIsTheOnlyWarningEvenWithoutOverrides)
{
    // Neither file has been written: the load must stop at the defaults and not go on to warn
    // about the overrides.
    g_autoptr(GKeyFile) master = load();
    EXPECT_EQ(master, nullptr);
    EXPECT_PRED_FORMAT2(
        record_lists::same, log_.records(),
        (std::vector<LogRecord>{warning_record("Failed to read " + defaults_ + ": " +
                                               glib_reasons::read_file(defaults_))}));
}

TEST_F(MasterLayers, MissingOverridesIsTheOnlyWarning)
{
    // Fatal, as an unwritten defaults file would produce the warning of the previous test instead.
    ASSERT_TRUE(files::write(defaults_, "[Common]\nNumChannels=1\n"));
    g_autoptr(GKeyFile) master = load();
    EXPECT_EQ(master, nullptr);
    EXPECT_PRED_FORMAT2(
        record_lists::same, log_.records(),
        (std::vector<LogRecord>{warning_record("Failed to read " + overrides_ + ": " +
                                               glib_reasons::read_file(overrides_))}));
}

} // namespace
