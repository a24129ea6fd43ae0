// Hostile files through the installed command: whatever the master layers or
// the target hold, the run ends in its warning or in a target brought back
// into step, exits 0, and writes nothing outside the target's directory. A
// target that is there and does not load is named with GLib's reason, and a
// regular file is kept at video.conf.old, as it was, before it is replaced.

#include "command_log.h"
#include "device_files.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "expected_settings.h"
#include "figures.h"
#include "files.h"
#include "glib_reasons.h"
#include "record_lists.h"
#include "sandbox.h"

#include <glib.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace command_log;
using namespace device;

enum class Outcome {
    Stopped,   // no pass: the target is neither read nor written
    InSync,    // the pass found nothing to change
    Written,   // the pass wrote a target that the next run finds in step
    SaveFails, // the pass tried to write and could not
};

enum class TargetKind {
    File,
    Directory,
    Unreadable, // a file the run may not read
    Symlink,    // a link to a file elsewhere in /etc
};

// A value the target must hold afterwards, raw as in the file.
struct ExpectedValue {
    std::string group, key, value;
};

struct Case {
    std::string defaults = table_defaults();
    std::string overrides = table_overrides();
    TargetKind kind = TargetKind::File;
    std::optional<std::string> target; // the file's bytes; absent when none
    // The target does not load: the run says why at once, and logs all the
    // lines of a run that finds no target, with the keep of a regular file
    // before its "Writing".
    bool fails_to_load = false;
    std::vector<Line> warnings; // the master's warnings, which every run logs
    Outcome outcome = Outcome::Written;
    std::vector<ExpectedValue> values_after;
};

// ---------------------------------------------------------------------------
// What GLib itself says about a text, so that no test restates its wording.

// The master as the command builds it: each layer up to its first NUL, one
// newline between them.
std::string joined(const std::string &defaults, const std::string &overrides)
{
    return std::string(defaults.c_str()) + "\n" + std::string(overrides.c_str());
}

// Why the value at group/key of the key file text does not read as type.
std::string value_error(const std::string &text, const char *group, const char *key, GType type)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    EXPECT_TRUE(
        g_key_file_load_from_data(key_file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    return glib_reasons::read_value(key_file, group, key, type);
}

// ---------------------------------------------------------------------------
// The device before the hostile file: the table master and the target a run
// makes from it.

const std::string &in_step_target()
{
    static const std::string bytes = [] {
        sandbox::reset();
        install_master(table_defaults(), table_overrides());
        run_command();
        return files::read(sandbox::TARGET).value_or("");
    }();
    return bytes;
}

// The raw value at group/key of the in-step target.
std::string in_step_value(const char *group, const char *key)
{
    g_autoptr(GKeyFile) target = g_key_file_new();
    const std::string &text = in_step_target();
    EXPECT_TRUE(
        g_key_file_load_from_data(target, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    g_autofree gchar *value = g_key_file_get_value(target, group, key, nullptr);
    EXPECT_NE(value, nullptr) << "no [" << group << "] " << key << " in the in-step target";
    return value ? value : "";
}

std::string replace_first(std::string text, const std::string &from, const std::string &to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// ---------------------------------------------------------------------------
// The cases.

Case garbage_overrides()
{
    Case c;
    c.overrides = garbage(4096, 1, true);
    c.target = in_step_target();
    c.warnings = {warning("Failed to load configuration: " +
                          glib_reasons::parse(joined(c.defaults, c.overrides)))};
    c.outcome = Outcome::Stopped;
    return c;
}

Case garbage_target()
{
    Case c;
    c.target = garbage(4096, 2, true);
    c.fails_to_load = true;
    return c;
}

Case master_value_not_utf8()
{
    Case c;
    c.overrides += "\n[Channel 1]\nResolution=1920\xff\xfe"
                   "1080\n";
    c.target = in_step_target();
    c.warnings = {warning(
        "Failed to sync Resolution: " +
        value_error(joined(c.defaults, c.overrides), "Channel 1", "Resolution", G_TYPE_STRING))};
    c.outcome = Outcome::InSync;
    return c;
}

Case master_names_not_utf8()
{
    Case c;
    c.overrides += "\n[Channel 1]\nResolu\xfftion=640x480\n[Chan\xffnel 2]\nFramesPerSecond=5\n";
    c.target = in_step_target();
    c.outcome = Outcome::InSync;
    return c;
}

Case target_value_not_utf8()
{
    Case c;
    const std::string resolution = in_step_value("VideoChannel 0", "resolution");
    c.target = replace_first(in_step_target(), "resolution=" + resolution + "\n",
                             "resolution=1920\xff\xfe"
                             "1080\n");
    c.values_after = {{"VideoChannel 0", "resolution", resolution}};
    return c;
}

Case target_names_not_utf8()
{
    Case c;
    c.target = in_step_target() + "\n[Lo\xff"
                                  "cal]\nn\xffote=1\n";
    c.outcome = Outcome::InSync;
    return c;
}

Case crlf_master()
{
    Case c;
    c.defaults = crlf(c.defaults);
    c.overrides = crlf(c.overrides);
    c.target = in_step_target();
    c.outcome = Outcome::InSync;
    return c;
}

Case crlf_target()
{
    Case c;
    c.target = crlf(in_step_target());
    c.outcome = Outcome::InSync;
    return c;
}

Case mebibyte_value()
{
    Case c;
    std::string big;
    while (big.size() < (1u << 20))
        big += "sensor-0123456789/";
    big.resize(1u << 20);
    c.overrides += "\n[Channel 2]\nSource=" + big + "\n";
    c.target = in_step_target();
    c.values_after = {{"VideoChannel 1", "source", big}};
    return c;
}

Case integers_past_32_bits()
{
    Case c;
    // The master's values just past either end are unreadable and leave the
    // target's as they were; the ends themselves are copied. A target value
    // of 2^32 + N would read as the master's N if it were cut to 32 bits.
    c.overrides += "\n[Channel 2]\nCompression=2147483648\nRcMaxBitrate=-2147483649\n"
                   "RcAbrMaxBitrate=2147483647\nRcAbrTargetBitrate=-2147483648\n";
    const std::string fps = in_step_value("VideoChannel 0", "frames-per-second");
    c.target =
        replace_first(in_step_target(), "frames-per-second=" + fps + "\n",
                      "frames-per-second=" + std::to_string((1LL << 32) + std::stoll(fps)) + "\n");
    const std::string master = joined(c.defaults, c.overrides);
    c.warnings = {
        warning("Failed to sync Compression: " +
                value_error(master, "Channel 2", "Compression", G_TYPE_INT)),
        warning("Failed to sync RcMaxBitrate: " +
                value_error(master, "Channel 2", "RcMaxBitrate", G_TYPE_INT)),
    };
    c.values_after = {
        {"VideoChannel 0", "frames-per-second", fps},
        {"VideoChannel 1", "compression", in_step_value("VideoChannel 1", "compression")},
        {"VideoChannel 1", "rc-max-bitrate", in_step_value("VideoChannel 1", "rc-max-bitrate")},
        {"VideoChannel 1", "rc-abr-max-bitrate", "2147483647"},
        {"VideoChannel 1", "rc-abr-target-bitrate", "-2147483648"}};
    return c;
}

Case channel_count_past_32_bits()
{
    Case c;
    c.overrides += "\n[Common]\nNumChannels=2147483648\n";
    c.target = in_step_target();
    c.warnings = {warning("Failed to get NumChannels from master keyfile")};
    c.outcome = Outcome::Stopped;
    return c;
}

Case thousands_of_groups()
{
    // A thousand channels in the master, three thousand groups of someone
    // else's in the target: every channel is written, every foreign group kept.
    Case c;
    c.defaults = replace_first(c.defaults, "NumChannels=2\n", "NumChannels=1000\n");
    const std::string second = c.defaults.substr(c.defaults.find("[Channel 2]"));
    for (int i = 3; i <= 1000; i++)
        c.defaults +=
            "\n" + replace_first(second, "[Channel 2]", "[Channel " + std::to_string(i) + "]");
    c.target = in_step_target();
    for (int i = 0; i < 3000; i++)
        *c.target += "\n[Local " + std::to_string(i) + "]\nnote=" + std::to_string(i) + "\n";
    // The thousandth channel is a copy of the second one of the defaults,
    // which the overrides (for "Channel 2" only) leave alone.
    c.values_after = {
        {"Common", "num-channels", "1000"},
        {"VideoChannel 999", "resolution", find_expected_setting("Resolution")->values[1]},
        {"Local 2999", "note", "2999"}};
    return c;
}

Case target_is_a_directory()
{
    // Not a file to keep, and not one a save can replace.
    Case c;
    c.kind = TargetKind::Directory;
    c.fails_to_load = true;
    c.outcome = Outcome::SaveFails;
    return c;
}

Case target_unreadable()
{
    // Root cannot be kept from reading a file; a run without the two
    // capabilities that bypass file modes can. The file is root's own, so
    // the kernel's protected_hardlinks lets the run link to it (as the
    // CAP_FOWNER the run keeps would): it is kept by a second name, the
    // target staying where its readers look until the new one replaces it.
    // A file the run may not link is moved instead: the crash sweep's and
    // the power cuts' unreadable target.
    Case c;
    c.kind = TargetKind::Unreadable;
    c.target = in_step_target();
    c.fails_to_load = true;
    return c;
}

Case target_is_a_symlink()
{
    // A link planted at the target's name, to a file that does not load: the
    // link is replaced by the new file, and neither kept nor followed by the
    // keep or the save (the file it names is outside the target's directory,
    // where nothing may change).
    Case c;
    c.kind = TargetKind::Symlink;
    c.target = garbage(4096, 3, true);
    c.fails_to_load = true;
    return c;
}

struct Hostile {
    const char *name;
    Case (*make)();
};

void PrintTo(const Hostile &row, std::ostream *os)
{
    *os << row.name;
}

const Hostile kHostile[] = {
    {"garbage_overrides", garbage_overrides},
    {"garbage_target", garbage_target},
    {"master_value_not_utf8", master_value_not_utf8},
    {"master_names_not_utf8", master_names_not_utf8},
    {"target_value_not_utf8", target_value_not_utf8},
    {"target_names_not_utf8", target_names_not_utf8},
    {"crlf_master", crlf_master},
    {"crlf_target", crlf_target},
    {"mebibyte_value", mebibyte_value},
    {"integers_past_32_bits", integers_past_32_bits},
    {"channel_count_past_32_bits", channel_count_past_32_bits},
    {"thousands_of_groups", thousands_of_groups},
    {"target_is_a_directory", target_is_a_directory},
    {"target_unreadable", target_unreadable},
    {"target_is_a_symlink", target_is_a_symlink},
};

const std::vector<std::string> kWithoutReadCapabilities = {
    "setpriv", "--inh-caps=-dac_override,-dac_read_search",
    "--bounding-set=-dac_override,-dac_read_search"};

// ---------------------------------------------------------------------------

// Where a planted link at the target's name points: a file of the device
// outside the target's directory.
const std::string kLinkedFile = "/etc/ortavel/notes.conf";

void set_up_target(const Case &c)
{
    switch (c.kind) {
    case TargetKind::File:
        install_target(c.target);
        break;
    case TargetKind::Directory:
        ASSERT_EQ(mkdir(sandbox::TARGET.c_str(), 0755), 0);
        break;
    case TargetKind::Unreadable:
        install_target(c.target);
        ASSERT_EQ(chmod(sandbox::TARGET.c_str(), 0), 0);
        break;
    case TargetKind::Symlink:
        install_file(kLinkedFile, c.target.value_or(""));
        ASSERT_EQ(symlink(kLinkedFile.c_str(), sandbox::TARGET.c_str()), 0);
        break;
    }
}

// GLib's reason for not loading the target as set up, as the run gets it.
std::string load_reason(const Case &c)
{
    // This process may read what the run may not: GLib hands on the C
    // library's words for the refused open.
    if (c.kind == TargetKind::Unreadable)
        return glib_reasons::open_file(EACCES);
    return glib_reasons::load_file(sandbox::TARGET);
}

// Whether what is at the target's name is kept when it does not load.
bool is_regular(TargetKind kind)
{
    return kind == TargetKind::File || kind == TargetKind::Unreadable;
}

// Every value of every group of expected is in got, raw and equal.
void expect_contains(const std::string &got, const std::string &expected)
{
    g_autoptr(GKeyFile) have = g_key_file_new();
    g_autoptr(GKeyFile) want = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(have, got.data(), got.size(), G_KEY_FILE_NONE, nullptr))
        << "the written target does not parse";
    ASSERT_TRUE(g_key_file_load_from_data(want, expected.data(), expected.size(), G_KEY_FILE_NONE,
                                          nullptr));
    g_auto(GStrv) groups = g_key_file_get_groups(want, nullptr);
    for (gchar **group = groups; *group; group++) {
        g_auto(GStrv) keys = g_key_file_get_keys(want, *group, nullptr, nullptr);
        for (gchar **key = keys; keys && *key; key++) {
            g_autofree gchar *a = g_key_file_get_value(have, *group, *key, nullptr);
            g_autofree gchar *b = g_key_file_get_value(want, *group, *key, nullptr);
            EXPECT_STREQ(a, b) << "[" << *group << "] " << *key;
        }
    }
}

void expect_value(const std::string &got, const ExpectedValue &expected)
{
    g_autoptr(GKeyFile) have = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(have, got.data(), got.size(), G_KEY_FILE_NONE, nullptr));
    g_autofree gchar *value =
        g_key_file_get_value(have, expected.group.c_str(), expected.key.c_str(), nullptr);
    EXPECT_TRUE(value && expected.value == value)
        << "[" << expected.group << "] " << expected.key << " is "
        << (value ? std::string(value).substr(0, 80) : "missing");
}

// The save's warning for a target that is a directory, in GLib's words: the
// same save, tried from here, fails the same way and leaves nothing.
Line save_into_directory_warning()
{
    return warning(
        "Failed to save file " + sandbox::TARGET + " : " +
        glib_reasons::mask_temporary(glib_reasons::save_file(sandbox::TARGET), sandbox::TARGET));
}

class HostileInput : public DeviceTest, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileInput, WarnsOrHealsAndWritesOnlyTheTarget)
{
    const Case c = GetParam().make();
    const std::vector<std::string> wrapper =
        c.kind == TargetKind::Unreadable ? kWithoutReadCapabilities : std::vector<std::string>{};
    const bool kept = c.fails_to_load && is_regular(c.kind);

    // What a run writes from the same master when there is no target at all,
    // and what it logs: a healed target must hold all of it, and a run over
    // a target that does not load logs the same.
    std::optional<std::string> fresh;
    std::vector<Line> fresh_lines;
    if (c.outcome == Outcome::Written || c.outcome == Outcome::SaveFails) {
        sandbox::reset();
        install_master(c.defaults, c.overrides);
        fresh_lines = lines_of(run_command());
        fresh = files::read(sandbox::TARGET);
        ASSERT_TRUE(fresh) << "no target from an empty directory";
    }

    sandbox::reset();
    install_master(c.defaults, c.overrides);
    ASSERT_NO_FATAL_FAILURE(set_up_target(c));
    std::vector<Line> expected;
    if (c.fails_to_load) {
        expected = lines_up_to(fresh_lines, kWriting);
        expected.pop_back();
        expected.insert(expected.begin(), load_failed(load_reason(c)));
        if (kept)
            expected.push_back(kKept);
        expected.push_back(kWriting);
        if (c.kind == TargetKind::Directory)
            expected.push_back(save_into_directory_warning());
        expected.insert(expected.end(), {kFileDone, kDirDone});
    }
    const auto outside = written_outside_target_dir();
    const std::optional<files::Stamp> before = files::stamp_of(sandbox::TARGET);

    const std::vector<Line> got =
        masked(lines_of(run_command(kBootArgv, kIdentity, wrapper)), sandbox::TARGET);
    if (c.fails_to_load)
        EXPECT_PRED_FORMAT2(record_lists::same, got, expected);
    else
        EXPECT_PRED_FORMAT2(record_lists::same, warnings_of(got), c.warnings);

    struct stat st {};
    const bool exists = lstat(sandbox::TARGET.c_str(), &st) == 0;
    switch (c.outcome) {
    case Outcome::Stopped:
        EXPECT_FALSE(contains(got, kWriting) || contains(got, kInSync));
        EXPECT_EQ(files::read(sandbox::TARGET), c.target);
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), before);
        break;
    case Outcome::InSync:
        EXPECT_TRUE(contains(got, kInSync));
        EXPECT_EQ(files::read(sandbox::TARGET), c.target);
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), before);
        break;
    case Outcome::SaveFails:
        EXPECT_TRUE(contains(got, kWriting));
        EXPECT_TRUE(exists && S_ISDIR(st.st_mode)) << "the directory was replaced";
        break;
    case Outcome::Written: {
        EXPECT_TRUE(contains(got, kWriting));
        ASSERT_TRUE(exists && S_ISREG(st.st_mode)) << "no target file";
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "the target must be readable by its readers";
        const std::string written = files::read(sandbox::TARGET).value_or("");
        expect_contains(written, *fresh);
        for (const ExpectedValue &value : c.values_after)
            expect_value(written, value);

        const std::optional<files::Stamp> healed = files::stamp_of(sandbox::TARGET);
        const std::vector<Line> next = lines_of(run_command(kBootArgv, kIdentity, wrapper));
        EXPECT_PRED_FORMAT2(record_lists::same, warnings_of(next), c.warnings) << "the next run";
        EXPECT_TRUE(contains(next, kInSync)) << "the next run did not find the target in step";
        EXPECT_EQ(files::stamp_of(sandbox::TARGET), healed) << "the next run wrote again";
        break;
    }
    }

    // The kept file is the target's own, with its bytes, owner and mode, and
    // stays while the target is in step.
    std::vector<std::string> names = {"video.conf"};
    if (kept) {
        names.push_back("video.conf.old");
        EXPECT_EQ(files::read(kKeptTarget), c.target);
        EXPECT_EQ(files::stamp_of(kKeptTarget), before) << "not the target's own file";
    }
    EXPECT_EQ(written_outside_target_dir(), outside) << "a file outside the target's directory";
    EXPECT_EQ(files::list(sandbox::TARGET_DIR), names);
    figures::add("hostile inputs run", 1);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileInput, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
