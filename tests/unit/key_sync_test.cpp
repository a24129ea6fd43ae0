/*
 * Checks is_mapping_in_sync, which compares one setting in a master key file with its counterpart
 * in a target and copies the master's value over when they differ. Each SyncCase row supplies both
 * files as text; the parameterised test loads them, makes the call and checks the result, the log,
 * the raw target value and the error. Rows marked round_trip also save and reload the target and
 * expect a second call to find nothing to do. An unsupported type aborts the process, so it has a
 * death test of its own.
 */
#include "key_sync.h"

#include "expected_settings.h"
#include "key_files.h"
#include "log_capture.h"
#include "record_lists.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The call is always made with these two groups, so a row's text must use the same headings. A row
// that wants the master group missing writes [Channel 2] instead.
constexpr const char kMasterGroup[] = "Channel 1";
constexpr const char kTargetGroup[] = "VideoChannel 0";
// Negative because GKeyFileError codes start at 0, so 0 is a real error
// (G_KEY_FILE_ERROR_UNKNOWN_ENCODING) and could not mean "none".
constexpr int kNoError = -1;

// A setting under test as the expected settings spell it; a name that is not
// one of them gives a mapping that no case can pass.
KeyMapping expected_mapping(const char *master_key)
{
    // This runs while the constants below are initialised, before any test has started, so an
    // unknown name cannot be reported as a test failure here.
    const ExpectedSetting *setting = find_expected_setting(master_key);
    if (setting == nullptr)
        return {master_key, "<not an expected setting>", G_TYPE_STRING};
    return {setting->master_key, setting->target_key, setting->type};
}

// Integers are compared by value: 007 in the target equals 7 in the master and keeps its zeros. A
// target value that does not parse, such as "thirty", is treated like a missing key and logged as
// "Initializing", not "Updated".
const KeyMapping kFps = expected_mapping("FramesPerSecond");
// Booleans are compared once parsed, so 1 equals true and 0 equals false, and the target keeps its
// own spelling. "yes" does not parse as a boolean, so it is initialised over.
const KeyMapping kEnabled = expected_mapping("Enabled");
// Its row starts from mirror-enabled=1 and expects "from true to false": the log shows the parsed
// old value, not the text in the file.
const KeyMapping kMirror = expected_mapping("MirrorEnabled");
// The unreadable strings: a bad escape in the target is initialised over, while a bad escape or
// invalid UTF-8 in the master gives an error and leaves the target as it was.
const KeyMapping kResolution = expected_mapping("Resolution");
// String comparison is case-sensitive, so High is updated to high.
const KeyMapping kProfile = expected_mapping("H264Profile");
// Its values hold percent signs (10% and 25%s), which must reach the log unchanged; a value used
// as part of a format string would break that row.
const KeyMapping kStrength = expected_mapping("ZStrength");
// Strings are compared after unescaping: front\sdoor in the target equals "front door" in the
// master and is not rewritten. The round-trip rows use this setting too, with a leading space, a
// newline and a backslash in the value.
const KeyMapping kSource = expected_mapping("Source");

// Whether the caller gives is_mapping_in_sync a place for the reason.
enum class ErrorLocation { given, none };

// Rows fill the fields by position, so a field added or moved here changes what each row means. In
// int_updated, 30 in the master against 25 in the target gives FALSE, one "Updated" record, the
// raw value "30" and no error.
struct SyncCase {
    const char *name;
    KeyMapping mapping;
    const char *master; // whole master text
    const char *target; // whole target text
    ErrorLocation error_location;
    // TRUE only when the two already agreed. FALSE covers both a target that was just changed and
    // a master that could not be read; the log and the error code tell the two apart.
    gboolean result;
    std::vector<LogRecord> logs;
    // Still escaped, as raw_value returns it; std::nullopt when the target has no such key
    // afterwards.
    std::optional<std::string> value; // raw target value afterwards
    // Must be kNoError with ErrorLocation::none, even if the master is unreadable, since the
    // test's error then stays null.
    int error_code;                   // G_KEY_FILE_ERROR code left there, or kNoError
    bool round_trip = false;          // saved, reloaded and compared again
};

// GoogleTest finds this through the type's namespace and uses it to show the parameter; without it
// a failure would print the struct as raw bytes.
void PrintTo(const SyncCase &row, std::ostream *os)
{
    *os << row.name;
}

class MappingSync : public testing::TestWithParam<SyncCase> {};

TEST_P(MappingSync, BringsTargetIntoStep)
{
    const SyncCase &c = GetParam();
    // GKeyFile checks a value when it is read, not when the file is loaded, so the rows with a bad
    // escape or invalid UTF-8 load here and fail only inside the call under test.
    g_autoptr(GKeyFile) master = key_file_from_text(c.master);
    g_autoptr(GKeyFile) target = key_file_from_text(c.target);
    // Both snapshots are taken after loading, so the later comparisons set serialised text against
    // serialised text and do not depend on how a row laid out its input.
    const std::string master_before = key_file_text(master);
    const std::string target_before = key_file_text(target);

    g_autoptr(GError) error = nullptr;
    gboolean result;
    {
        // The inner scope ends this capture before the round trip opens its own; result and error
        // are declared outside because they are checked afterwards.
        LogCapture log;
        result = is_mapping_in_sync(c.mapping, master, kMasterGroup, target, kTargetGroup,
                                    c.error_location == ErrorLocation::given ? &error : nullptr);
        EXPECT_PRED_FORMAT2(record_lists::same, log.records(), c.logs);
    }
    EXPECT_EQ(result, c.result);
    // The raw text shows what the parsed value would hide: that an equal 007 or 1 was left alone,
    // and that a written string was escaped.
    EXPECT_EQ(raw_value(target, kTargetGroup, c.mapping.target_key), c.value);
    EXPECT_EQ(key_file_text(master), master_before);
    // Every change to the target is logged, so a silent call changed nothing.
    if (c.logs.empty()) {
        // This compares the whole file, so a stray group or another key changed by a silent call
        // is caught as well.
        EXPECT_EQ(key_file_text(target), target_before);
    }

    if (c.error_code == kNoError) {
        // The message is streamed only if the check fails, and error is then non-null, so the
        // dereference is never reached with a null pointer.
        EXPECT_EQ(error, nullptr) << error->message;
    } else {
        // Fatal, because the next two lines dereference error.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, G_KEY_FILE_ERROR);
        EXPECT_EQ(error->code, c.error_code);
    }
    // GLib expects an error location to hold null on entry. g_clear_error frees the error and
    // resets the pointer, and does nothing if it is already null.
    g_clear_error(&error); // the round trip below uses it again

    if (c.round_trip) {
        // The next run reads what this one wrote.
        g_autoptr(GKeyFile) reloaded = key_file_from_text(key_file_text(target));
        // A fresh capture, so the record of the first call does not count against the silence
        // expected here.
        LogCapture log;
        // TRUE shows that the value was saved escaped. GKeyFile drops whitespace before a value
        // and ends it at the line break, so an unescaped leading space or newline would be lost on
        // reload and the two would differ.
        EXPECT_TRUE(
            is_mapping_in_sync(c.mapping, master, kMasterGroup, reloaded, kTargetGroup, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(log.records().empty());
    }
}

// One case a row, its fields in the order of SyncCase.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, MappingSync,
    testing::Values(
        // integer
        SyncCase{"int_key_missing", kFps, "[Channel 1]\nFramesPerSecond=30\n",
                 "[VideoChannel 0]\nresolution=1920x1080\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'FramesPerSecond' to 30")}, "30", kNoError},
        SyncCase{"int_group_missing", kFps, "[Channel 1]\nFramesPerSecond=30\n",
                 "[Common]\nnum-channels=1\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'FramesPerSecond' to 30")}, "30", kNoError},
        SyncCase{"int_target_unparsable", kFps, "[Channel 1]\nFramesPerSecond=30\n",
                 "[VideoChannel 0]\nframes-per-second=thirty\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'FramesPerSecond' to 30")}, "30", kNoError},
        SyncCase{"int_updated", kFps, "[Channel 1]\nFramesPerSecond=30\n",
                 "[VideoChannel 0]\nframes-per-second=25\n", ErrorLocation::given, FALSE,
                 {debug_record("Updated 'FramesPerSecond' from 25 to 30")}, "30", kNoError},
        SyncCase{"int_negative_updated", kFps, "[Channel 1]\nFramesPerSecond=-1\n",
                 "[VideoChannel 0]\nframes-per-second=25\n", ErrorLocation::given, FALSE,
                 {debug_record("Updated 'FramesPerSecond' from 25 to -1")}, "-1", kNoError},
        SyncCase{"int_equal_with_leading_zeros", kFps, "[Channel 1]\nFramesPerSecond=7\n",
                 "[VideoChannel 0]\nframes-per-second=007\n", ErrorLocation::given, TRUE, {}, "007",
                 kNoError},
        // boolean
        SyncCase{"bool_key_missing", kEnabled, "[Channel 1]\nEnabled=true\n",
                 "[VideoChannel 0]\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'Enabled' to true")}, "true", kNoError},
        SyncCase{"bool_target_unparsable", kEnabled, "[Channel 1]\nEnabled=false\n",
                 "[VideoChannel 0]\nenabled=yes\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'Enabled' to false")}, "false", kNoError},
        SyncCase{"bool_updated_to_true", kEnabled, "[Channel 1]\nEnabled=true\n",
                 "[VideoChannel 0]\nenabled=false\n", ErrorLocation::given, FALSE,
                 {debug_record("Updated 'Enabled' from false to true")}, "true", kNoError},
        SyncCase{"bool_updated_from_1_to_false", kMirror, "[Channel 1]\nMirrorEnabled=false\n",
                 "[VideoChannel 0]\nmirror-enabled=1\n", ErrorLocation::given, FALSE,
                 {debug_record("Updated 'MirrorEnabled' from true to false")}, "false", kNoError},
        SyncCase{"bool_equal_1_and_true", kEnabled, "[Channel 1]\nEnabled=true\n",
                 "[VideoChannel 0]\nenabled=1\n", ErrorLocation::given, TRUE, {}, "1", kNoError},
        SyncCase{"bool_equal_false_and_0", kEnabled, "[Channel 1]\nEnabled=0\n",
                 "[VideoChannel 0]\nenabled=false\n", ErrorLocation::given, TRUE, {}, "false", kNoError},
        // string
        SyncCase{"string_key_missing", kResolution, "[Channel 1]\nResolution=1920x1080\n",
                 "[VideoChannel 0]\nframes-per-second=30\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'Resolution' to 1920x1080")}, "1920x1080", kNoError},
        SyncCase{"string_target_bad_escape", kResolution, "[Channel 1]\nResolution=1920x1080\n",
                 "[VideoChannel 0]\nresolution=1280\\q720\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'Resolution' to 1920x1080")}, "1920x1080", kNoError},
        SyncCase{"string_updated_with_percent_signs", kStrength, "[Channel 1]\nZStrength=25%s\n",
                 "[VideoChannel 0]\nz-strength=10%\n", ErrorLocation::given, FALSE,
                 {debug_record("Updated 'ZStrength' from 10% to 25%s")}, "25%s", kNoError},
        SyncCase{"string_case_differs", kProfile, "[Channel 1]\nH264Profile=high\n",
                 "[VideoChannel 0]\nh264-profile=High\n", ErrorLocation::given, FALSE,
                 {debug_record("Updated 'H264Profile' from High to high")}, "high", kNoError},
        SyncCase{"string_equal", kProfile, "[Channel 1]\nH264Profile=main\n",
                 "[VideoChannel 0]\nh264-profile=main\n", ErrorLocation::given, TRUE, {}, "main", kNoError},
        SyncCase{"string_equal_once_unescaped", kSource, "[Channel 1]\nSource=front door\n",
                 "[VideoChannel 0]\nsource=front\\sdoor\n", ErrorLocation::given, TRUE, {},
                 "front\\sdoor", kNoError},
        SyncCase{"string_escapes_survive_a_round_trip_when_initialised", kSource,
                 "[Channel 1]\nSource=\\sEntr\xc3\xa9" "e\\nHall 2\\\\cam \n",
                 "[VideoChannel 0]\n", ErrorLocation::given, FALSE,
                 {debug_record("Initializing 'Source' to  Entr\xc3\xa9" "e\nHall 2\\cam ")},
                 "\\sEntr\xc3\xa9" "e\\nHall 2\\\\cam ", kNoError, true},
        SyncCase{"string_escapes_survive_a_round_trip_when_updated", kSource,
                 "[Channel 1]\nSource=\\sEntr\xc3\xa9" "e\\nHall 2\\\\cam \n",
                 "[VideoChannel 0]\nsource=lobby\n", ErrorLocation::given, FALSE,
                 {debug_record("Updated 'Source' from lobby to  Entr\xc3\xa9" "e\nHall 2\\cam ")},
                 "\\sEntr\xc3\xa9" "e\\nHall 2\\\\cam ", kNoError, true},
        // master value unreadable: the target is not even looked at
        SyncCase{"master_key_missing_no_slot", kFps, "[Channel 1]\nResolution=1920x1080\n",
                 "[VideoChannel 0]\nframes-per-second=25\n", ErrorLocation::none, FALSE, {}, "25", kNoError},
        SyncCase{"master_key_missing", kFps, "[Channel 1]\nResolution=1920x1080\n",
                 "[VideoChannel 0]\nframes-per-second=25\n", ErrorLocation::given, FALSE, {}, "25",
                 G_KEY_FILE_ERROR_KEY_NOT_FOUND},
        SyncCase{"master_group_missing", kEnabled, "[Channel 2]\nEnabled=true\n",
                 "[VideoChannel 0]\nresolution=1920x1080\n", ErrorLocation::given, FALSE, {}, std::nullopt,
                 G_KEY_FILE_ERROR_GROUP_NOT_FOUND},
        SyncCase{"master_int_unparsable", kFps, "[Channel 1]\nFramesPerSecond=fast\n",
                 "[VideoChannel 0]\n", ErrorLocation::given, FALSE, {}, std::nullopt,
                 G_KEY_FILE_ERROR_INVALID_VALUE},
        SyncCase{"master_bool_unparsable_no_slot", kEnabled, "[Channel 1]\nEnabled=maybe\n",
                 "[VideoChannel 0]\nenabled=false\n", ErrorLocation::none, FALSE, {}, "false", kNoError},
        SyncCase{"master_string_not_utf8", kResolution, "[Channel 1]\nResolution=1920\xff" "1080\n",
                 "[VideoChannel 0]\nresolution=1280x720\n", ErrorLocation::given, FALSE, {}, "1280x720",
                 G_KEY_FILE_ERROR_UNKNOWN_ENCODING},
        SyncCase{"master_string_bad_escape", kResolution, "[Channel 1]\nResolution=1920\\q1080\n",
                 "[VideoChannel 0]\nresolution=1280x720\n", ErrorLocation::given, FALSE, {}, "1280x720",
                 G_KEY_FILE_ERROR_INVALID_VALUE}),
    [](const testing::TestParamInfo<SyncCase> &row) { return std::string(row.param.name); });
// clang-format on

// Writes each record at once: the process aborts before anything could be
// collected.
void print_record(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    // The mask drops flags such as G_LOG_FLAG_FATAL that GLib may pass along with the level,
    // leaving the plain level for PrintTo.
    PrintTo(LogRecord{static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message}, &std::cerr);
    // The pattern in the death test expects a newline straight after the record.
    std::cerr << std::endl;
}

// GoogleTest runs suites named *DeathTest before the others. EXPECT_EXIT runs its statement in a
// child process, so neither the abort nor the replaced log handler reaches the other tests.
TEST(MappingSyncDeathTest, UnsupportedTypeWarnsThenAborts)
{
    const KeyMapping bad{"ZMinFps", "z-min-fps", G_TYPE_DOUBLE};
    // Both files hold a readable number under the mapped keys, so the type is the only thing wrong
    // with the call.
    g_autoptr(GKeyFile) master = key_file_from_text("[Channel 1]\nZMinFps=15\n");
    g_autoptr(GKeyFile) target = key_file_from_text("[VideoChannel 0]\nz-min-fps=12.5\n");
    // The child must die of SIGABRT and its stderr must begin with the warning. (.|\n)* then
    // allows any lines up to the function's name, which has to appear later in the output.
    EXPECT_EXIT(
        {
            g_log_set_default_handler(print_record, nullptr);
            static_cast<void>(
                is_mapping_in_sync(bad, master, kMasterGroup, target, kTargetGroup, nullptr));
        },
        testing::KilledBySignal(SIGABRT),
        "^WARNING \"unsupported gtype for is_sync comparison for "
        "ZMinFps\"\n(.|\n)*is_mapping_in_sync");
}

} // namespace
