/*
 * Wraps GLib's key file calls for the tests, copying the strings and lists GLib allocates into C++
 * values and freeing the originals. The two loaders produce the key files the other functions
 * read, and pass ownership to the caller.
 */
#include "key_files.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> names_of(GStrv strv)
{
    std::vector<std::string> names;
    // A null list, which GLib returns when asked for the keys of a group that does not exist,
    // gives an empty vector.
    for (gchar **name = strv; name && *name; name++)
        names.emplace_back(*name);
    return names;
}

} // namespace

GKeyFile *key_file_from_text(const std::string &text)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    // ADD_FAILURE records the failure without leaving the function, so the caller still receives a
    // non-null key file.
    if (!g_key_file_load_from_data(key_file, text.data(), text.size(), G_KEY_FILE_NONE, &error))
        ADD_FAILURE() << "fixture text does not parse: " << error->message << "\n" << text;
    return g_steal_pointer(&key_file);
}

GKeyFile *key_file_from_path(const std::string &path)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE, &error))
        ADD_FAILURE() << path << " does not load: " << error->message;
    return g_steal_pointer(&key_file);
}

std::string key_file_text(GKeyFile *key_file)
{
    gsize length = 0;
    g_autofree gchar *data = g_key_file_to_data(key_file, &length, nullptr);
    return std::string(data, length);
}

std::optional<std::string> raw_value(GKeyFile *key_file, const char *group, const char *key)
{
    // With no place for an error, a missing group and a missing key both come back as null. A key
    // with nothing after its equals sign is different: it gives an empty string.
    g_autofree gchar *value = g_key_file_get_value(key_file, group, key, nullptr);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::vector<std::string> group_names(GKeyFile *key_file)
{
    g_auto(GStrv) groups = g_key_file_get_groups(key_file, nullptr);
    return names_of(groups);
}

std::vector<std::string> key_names(GKeyFile *key_file, const char *group)
{
    g_auto(GStrv) keys = g_key_file_get_keys(key_file, group, nullptr, nullptr);
    return names_of(keys);
}
