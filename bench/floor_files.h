#pragma once

// What every run of the command has to do whatever its code, shared by the
// floor programs: read the two master layers, join them as text and parse the
// result once, and load the target file, all with GKeyFile and the paths the
// command uses.
//
// The floors free by hand, unlike the tests and the command: a floor is the
// least code that does the work, and the automatic cleanups cost a few
// instructions more (f_typed says how many).

#include <glib.h>

#include "master_conf.h"
#include "sync_pass.h"

namespace floor_files {

inline bool append_file(GString *text, const gchar *path)
{
    gchar *contents = nullptr;
    if (!g_file_get_contents(path, &contents, nullptr, nullptr))
        return false;
    g_string_append(text, contents);
    g_free(contents);
    return true;
}

// The merged master, or nullptr when a layer is missing or does not parse.
inline GKeyFile *load_master()
{
    GString *text = g_string_new(nullptr);
    GKeyFile *master = nullptr;
    if (append_file(text, DEFAULTS_PATH)) {
        g_string_append_c(text, '\n');
        if (append_file(text, OVERRIDES_PATH)) {
            master = g_key_file_new();
            if (!g_key_file_load_from_data(master, text->str, text->len, G_KEY_FILE_NONE,
                                           nullptr)) {
                g_key_file_free(master);
                master = nullptr;
            }
        }
    }
    g_string_free(text, TRUE);
    return master;
}

// The target as far as it loads; empty when there is none.
inline GKeyFile *load_target()
{
    GKeyFile *target = g_key_file_new();
    g_key_file_load_from_file(target, TARGET_PATH, G_KEY_FILE_NONE, nullptr);
    return target;
}

} // namespace floor_files
