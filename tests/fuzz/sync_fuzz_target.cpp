// Fuzz target of the master loader and the synchronization pass.
//
// One input holds up to three texts separated by lines "----": the defaults
// layer, the overrides layer and the target file (no third text: no target).
// They are written to a private directory and run through the same calls as
// a boot, and on every input:
//   - nothing crashes, leaks or misbehaves (the sanitizers see to that);
//   - when the master loads and its channel count reads, a second pass over
//     the file the first one saved finds it in sync and writes nothing, and
//     every setting (of the hand-written table of expected settings) that
//     the master gives a readable value is in that file with that value;
//   - when the count does not read, the target is left as it was.
// A property that does not hold aborts, with the reason on stderr.
//
// Built with libFuzzer into sync_fuzzer (KVS_FUZZ), and with a plain main()
// into fuzz_replay, which runs a corpus once as an ordinary test.

#include "disk_sync.h"
#include "expected_settings.h"
#include "files.h"
#include "master_conf.h"
#include "sync_pass.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The product walks as many channels as the master says; a fuzz input that
// says two billion would spend the whole run in one pass.
constexpr gint kMaxChannels = 4;

constexpr char kSeparator[] = "\n----\n";

std::string defaults_path, overrides_path, target_path;
std::vector<std::string> warnings;

void check(bool holds, const char *property)
{
    if (holds)
        return;
    fprintf(stderr, "property violated: %s\n", property);
    for (const std::string &text : warnings)
        fprintf(stderr, "  warning: %s\n", text.c_str());
    abort();
}

void keep_warnings(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        warnings.emplace_back(message);
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::string why;
    const bool written = files::write(path, bytes, &why);
    if (!written)
        fprintf(stderr, "cannot write %s: %s\n", path.c_str(), why.c_str());
    check(written, "the harness can write its files");
}

// The master's value of one setting, when it has a readable one, is the
// target's value of it.
void check_setting(const ExpectedSetting &setting, GKeyFile *master, const gchar *master_group,
                   GKeyFile *target, const gchar *target_group)
{
    g_autoptr(GError) error = nullptr;
    switch (setting.type) {
    case G_TYPE_INT: {
        const gint want = g_key_file_get_integer(master, master_group, setting.master_key, &error);
        if (error)
            break;
        const gint have = g_key_file_get_integer(target, target_group, setting.target_key, &error);
        check(!error && have == want, "an integer setting is in the saved target");
        break;
    }
    case G_TYPE_BOOLEAN: {
        const gboolean want =
            g_key_file_get_boolean(master, master_group, setting.master_key, &error);
        if (error)
            break;
        const gboolean have =
            g_key_file_get_boolean(target, target_group, setting.target_key, &error);
        check(!error && !have == !want, "a boolean setting is in the saved target");
        break;
    }
    case G_TYPE_STRING: {
        // GLib hands back a string even with the error of a bad escape.
        g_autofree gchar *want =
            g_key_file_get_string(master, master_group, setting.master_key, &error);
        if (error)
            break;
        g_autofree gchar *have =
            g_key_file_get_string(target, target_group, setting.target_key, &error);
        check(!error && g_strcmp0(have, want) == 0, "a string setting is in the saved target");
        break;
    }
    default:
        check(false, "the settings are only integers, booleans and strings");
    }
}

void check_every_setting(GKeyFile *master, const std::string &saved, gint channels)
{
    g_autoptr(GKeyFile) target = g_key_file_new();
    check(g_key_file_load_from_data(target, saved.data(), saved.size(), G_KEY_FILE_NONE, nullptr),
          "the saved target parses");
    for (const ExpectedSetting &setting : expected_common_settings)
        check_setting(setting, master, "Common", target, "Common");
    for (gint i = 0; i < channels; i++) {
        const guint index = static_cast<guint>(i);
        g_autofree gchar *master_group = g_strdup_printf("Channel %u", index + 1u);
        g_autofree gchar *target_group = g_strdup_printf("VideoChannel %u", index);
        for (const ExpectedSetting &setting : expected_channel_settings)
            check_setting(setting, master, master_group, target, target_group);
    }
}

bool save_failed()
{
    for (const std::string &text : warnings)
        if (text.rfind("Failed to save file ", 0) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // In the temporary directory ($TMPDIR), which the caller owns: ctest's
    // in the build tree, or the bounded run's in its work directory, which
    // the next run empties when this process was killed before it could
    // remove its files (it does so when it exits).
    static const files::TempDir dir("kvs-fuzz");
    check(dir.made(), "the harness can make its directory");
    defaults_path = dir.file("defaults.conf");
    overrides_path = dir.file("overrides.conf");
    target_path = dir.file("video.conf");
    g_log_set_default_handler(keep_warnings, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> texts;
    std::size_t start = 0;
    for (std::size_t end; texts.size() < 2 && (end = input.find(kSeparator, start)) != input.npos;
         start = end + sizeof kSeparator - 1)
        texts.push_back(input.substr(start, end - start));
    texts.push_back(input.substr(start));

    write_file(defaults_path, texts[0]);
    write_file(overrides_path, texts.size() > 1 ? texts[1] : "");
    if (texts.size() > 2)
        write_file(target_path, texts[2]);
    else
        unlink(target_path.c_str());
    warnings.clear();

    g_autoptr(GKeyFile) master = load_master_layers(defaults_path.c_str(), overrides_path.c_str());
    if (!master)
        return 0;

    g_autoptr(GError) error = nullptr;
    gint channels = g_key_file_get_integer(master, "Common", "NumChannels", &error);
    const bool count_reads = error == nullptr;
    if (count_reads && channels > kMaxChannels) {
        channels = kMaxChannels;
        g_key_file_set_integer(master, "Common", "NumChannels", channels);
    }

    const std::optional<std::string> before = files::read(target_path);
    gboolean sync_dir = FALSE;
    const gboolean in_sync = sync_target_conf(master, target_path.c_str(), &sync_dir);
    if (!in_sync)
        sync_to_disk(target_path.c_str(), sync_dir);

    if (!count_reads) {
        check(!in_sync && sync_dir, "an unreadable count asks for both flushes");
        check(files::read(target_path) == before, "an unreadable count leaves the target alone");
        return 0;
    }

    check(!save_failed(), "the target can be saved");
    const std::optional<std::string> saved = files::read(target_path);
    check(saved.has_value(), "there is a target after the pass");
    const std::optional<files::Stamp> saved_stamp = files::stamp_of(target_path);
    check(saved_stamp.has_value(), "the saved target exists");

    gboolean sync_dir_again = TRUE;
    check(sync_target_conf(master, target_path.c_str(), &sync_dir_again),
          "a second pass finds the saved target in sync");
    check(!sync_dir_again, "a second pass asks for no directory flush");
    check(files::read(target_path) == saved && files::stamp_of(target_path) == saved_stamp,
          "a second pass writes nothing");

    check_every_setting(master, *saved, channels);
    return 0;
}
