#include "master_conf.h"

namespace {

// Appends the file's text up to its first NUL byte.
bool append_layer(GString *text, const gchar *path)
{
    g_autofree gchar *contents = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path, &contents, nullptr, &error)) {
        g_warning("Failed to read %s: %s", path, error->message);
        return false;
    }
    g_string_append(text, contents);
    return true;
}

} // namespace

GKeyFile *load_master_layers(const gchar *defaults_path, const gchar *overrides_path)
{
    // The layers are joined as text and parsed once: the parser's own rules
    // for repeated groups and keys (the last occurrence wins) do the merge.
    g_autoptr(GString) text = g_string_new(nullptr);
    if (!append_layer(text, defaults_path))
        return nullptr;
    // Keeps a defaults file without a final newline from running its last
    // line into the first line of the overrides.
    g_string_append_c(text, '\n');
    if (!append_layer(text, overrides_path))
        return nullptr;

    g_autoptr(GKeyFile) master = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_data(master, text->str, text->len, G_KEY_FILE_NONE, &error)) {
        g_warning("Failed to load configuration: %s", error->message);
        return nullptr;
    }
    return g_steal_pointer(&master);
}

GKeyFile *load_master_conf()
{
    return load_master_layers(DEFAULTS_PATH, OVERRIDES_PATH);
}
