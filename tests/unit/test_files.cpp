/*
 * Gives tests a scratch directory and whole-file helpers built on GLib. A TempDir owns its tree,
 * so paths from file() are good only while it lives. Failed reads, writes and stats are recorded
 * as non-fatal failures, and the calling test runs on.
 */
#include "test_files.h"

#include <glib.h>

#include <ftw.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

// A non-zero return, such as -1 from a failed remove, ends the nftw walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

TempDir::TempDir()
{
    g_autofree gchar *name = g_build_filename(g_get_tmp_dir(), "kvs-unit-XXXXXX", nullptr);
    if (g_mkdtemp(name) == nullptr)
        ADD_FAILURE() << "cannot create a directory from " << name;
    // g_mkdtemp has replaced the X's in place, so the copy must come after it.
    path_ = name;
}

TempDir::~TempDir()
{
    // Depth first, without following links out of the directory.
    nftw(path_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const char *name) const
{
    g_autofree gchar *joined = g_build_filename(path_.c_str(), name, nullptr);
    return joined;
}

void write_file(const std::string &path, const std::string &bytes)
{
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                             &error))
        ADD_FAILURE() << error->message;
}

std::string read_file(const std::string &path)
{
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
        ADD_FAILURE() << error->message;
        return {};
    }
    return std::string(contents, length);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat makes a dangling link count as existing, whereas stamp_of follows links.
    return lstat(path.c_str(), &st) == 0;
}

FileStamp stamp_of(const std::string &path)
{
    // Zeroed so that a failed stat still yields a defined stamp.
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "cannot stat " << path;
    return {static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size)};
}
