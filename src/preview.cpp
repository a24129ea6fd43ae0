// kestrune-video-sync-preview: what the next run of kestrune-video-sync
// would do with the given layers and target, from the command's own pass,
// with nothing written: for an integrator who checks a layer before any
// device sees it.

#include <cstdio>
#include <sysexits.h>

#include "disk_sync.h"
#include "master_conf.h"
#include "override_notes.h"
#include "sync_pass.h"
#include "syslog_sink.h"

namespace {

struct Output {
    FILE *records;       // the records, the notes and the last line
    bool warned = false; // a record at warning or worse
};

// Each record as "<level>: <message>", the level the one the command's
// syslog line would carry.
void print_record(const gchar * /*log_domain*/, GLogLevelFlags log_level, const gchar *message,
                  gpointer user_data)
{
    Output *out = static_cast<Output *>(user_data);
    const char *level = "info";
    switch (syslog_priority_for_level(log_level)) {
    case 3:
        level = "error";
        out->warned = true;
        break;
    case 4:
        level = "warning";
        out->warned = true;
        break;
    case 7:
        level = "debug";
        break;
    }
    fprintf(out->records, "%s: %s\n", level, message);
}

// What the target would hold after the run: the pass's file when the run
// would write it, else the file as it is.
void print_target(GKeyFile *target, const gchar *target_path, bool written)
{
    gsize length = 0;
    g_autofree gchar *bytes = written ? g_key_file_to_data(target, &length, nullptr) : nullptr;
    if (!written && !g_file_get_contents(target_path, &bytes, &length, nullptr))
        return;
    fwrite(bytes, 1, length, stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // Each path the command's own unless given.
    g_autofree gchar *defaults_given = nullptr;
    g_autofree gchar *overrides_given = nullptr;
    g_autofree gchar *target_given = nullptr;
    gboolean print = FALSE;
    const GOptionEntry entries[] = {
        {"defaults", 0, 0, G_OPTION_ARG_FILENAME, &defaults_given, "The defaults layer", "FILE"},
        {"overrides", 0, 0, G_OPTION_ARG_FILENAME, &overrides_given, "The override layer", "FILE"},
        {"target", 0, 0, G_OPTION_ARG_FILENAME, &target_given, "The video.conf to compare", "FILE"},
        {"print", 0, 0, G_OPTION_ARG_NONE, &print,
         "Print only what the target would hold; the records go to standard error", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_set_summary(context, "Shows what the next run of kestrune-video-sync would "
                                          "do, and writes nothing.");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error) || argc > 1) {
        fprintf(stderr, "%s: %s\n", g_get_prgname(),
                error ? error->message : "takes no arguments besides its options");
        return EX_USAGE;
    }

    const gchar *defaults = defaults_given ? defaults_given : DEFAULTS_PATH;
    const gchar *overrides = overrides_given ? overrides_given : OVERRIDES_PATH;
    const gchar *target_path = target_given ? target_given : TARGET_PATH;

    Output out{print ? stderr : stdout};
    g_log_set_default_handler(print_record, &out);

    g_autoptr(GKeyFile) master = load_master_layers(defaults, overrides);
    g_autoptr(GKeyFile) target = g_key_file_new();
    TargetStep step{TRUE, FALSE, TargetSave::None};
    if (master) {
        step = step_target_conf(master, target_path, target);
        preview_save_target_conf(target_path, step.save);
        if (!step.in_sync)
            preview_sync_to_disk(target_path, step.sync_dir);

        g_autoptr(GKeyFile) layer = g_key_file_new();
        if (g_key_file_load_from_file(layer, overrides, G_KEY_FILE_NONE, nullptr)) {
            g_autoptr(GError) unread = nullptr;
            const gint channels = g_key_file_get_integer(master, "Common", "NumChannels", &unread);
            g_autoptr(GPtrArray) notes = override_notes(layer, unread ? -1 : channels);
            for (guint i = 0; i < notes->len; i++)
                fprintf(out.records, "%s\n", static_cast<const gchar *>(notes->pdata[i]));
        }
    }
    fputs("nothing was written\n", out.records);
    if (print)
        print_target(target, target_path, step.save != TargetSave::None);

    if (out.warned)
        return 2;
    return step.save != TargetSave::None ? 1 : 0;
}
