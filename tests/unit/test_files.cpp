#include "test_files.h"

#include <ftw.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

std::vector<std::string> take_strv(gchar **strv)
{
    std::vector<std::string> names;
    for (gchar **name = strv; name && *name; name++)
        names.emplace_back(*name);
    g_strfreev(strv);
    return names;
}

} // namespace

TempDir::TempDir()
{
    gchar *name = g_build_filename(g_get_tmp_dir(), "kvs-unit-XXXXXX", nullptr);
    if (g_mkdtemp(name) == nullptr)
        ADD_FAILURE() << "cannot create a directory from " << name;
    path_ = name;
    g_free(name);
}

TempDir::~TempDir()
{
    // Depth first, without following links out of the directory.
    nftw(path_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const char *name) const
{
    gchar *joined = g_build_filename(path_.c_str(), name, nullptr);
    std::string result = joined;
    g_free(joined);
    return result;
}

void write_file(const std::string &path, const std::string &bytes)
{
    GError *error = nullptr;
    if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                             &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
}

std::string read_file(const std::string &path)
{
    gchar *contents = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    std::string bytes(contents, length);
    g_free(contents);
    return bytes;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

FileStamp stamp_of(const std::string &path)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "cannot stat " << path;
    return {static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size)};
}

KeyFilePtr key_file_from_text(const std::string &text)
{
    KeyFilePtr key_file(g_key_file_new());
    GError *error = nullptr;
    if (!g_key_file_load_from_data(key_file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                   &error)) {
        ADD_FAILURE() << "fixture text does not parse: " << error->message << "\n" << text;
        g_error_free(error);
    }
    return key_file;
}

KeyFilePtr key_file_from_path(const std::string &path)
{
    KeyFilePtr key_file(g_key_file_new());
    GError *error = nullptr;
    if (!g_key_file_load_from_file(key_file.get(), path.c_str(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << path << " does not load: " << error->message;
        g_error_free(error);
    }
    return key_file;
}

std::string key_file_text(GKeyFile *key_file)
{
    gsize length = 0;
    gchar *data = g_key_file_to_data(key_file, &length, nullptr);
    std::string text(data, length);
    g_free(data);
    return text;
}

std::optional<std::string> raw_value(GKeyFile *key_file, const char *group, const char *key)
{
    gchar *value = g_key_file_get_value(key_file, group, key, nullptr);
    if (value == nullptr)
        return std::nullopt;
    std::string text = value;
    g_free(value);
    return text;
}

std::vector<std::string> group_names(GKeyFile *key_file)
{
    return take_strv(g_key_file_get_groups(key_file, nullptr));
}

std::vector<std::string> key_names(GKeyFile *key_file, const char *group)
{
    return take_strv(g_key_file_get_keys(key_file, group, nullptr, nullptr));
}
