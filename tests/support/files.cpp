/*
 * Handles whole files and directory trees by path, on top of GLib and POSIX calls. write() and
 * append() share one loop and differ only in an open flag; their failures become text while errno
 * still holds the cause. TempDir ties a directory to an object's lifetime: the constructor makes
 * it, and the destructor removes the tree if that worked.
 */
#include "files.h"

#include "descriptor.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {

// Reads errno, so it has to follow the failing call before another call can change it.
bool fail(std::string *ret_why, const std::string &what)
{
    if (ret_why)
        *ret_why = what + ": " + std::strerror(errno);
    return false;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // remove() takes files and empty directories alike. A non-zero result ends the nftw() walk,
    // leaving the entries not yet visited.
    return remove(path);
}

// Writes bytes into path opened with the given flags besides O_WRONLY,
// O_CREAT and O_CLOEXEC.
bool write_with(const std::string &path, const std::string &bytes, int flags, std::string *ret_why)
{
    g_auto(FileDescriptor) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        return fail(ret_why, "open " + path);
    // write() may take only a part: if it takes 4 of 10 bytes, done becomes 4 and the next call
    // offers the other 6. Empty bytes skip the loop, but the open has already created or truncated
    // the file.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted before a byte was taken: done is unchanged, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(ret_why, "write " + path);
        done += static_cast<std::size_t>(n);
    }
    // The close reports what a delayed write could not do.
    if (close(g_steal_fd(&fd)) != 0)
        return fail(ret_why, "close " + path);
    return true;
}

} // namespace

std::optional<std::string> read(const std::string &path)
{
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return std::nullopt;
    // The length is passed because the pointer alone would end the string at the first NUL.
    return std::string(contents, length);
}

bool write(const std::string &path, const std::string &bytes, std::string *ret_why)
{
    return write_with(path, bytes, O_TRUNC, ret_why);
}

bool append(const std::string &path, const std::string &bytes, std::string *ret_why)
{
    return write_with(path, bytes, O_APPEND, ret_why);
}

std::vector<std::string> list(const std::string &dir)
{
    // GLib reads directories with large-file support on a 32-bit build too,
    // where readdir() of a 64-bit inode number would fail.
    std::vector<std::string> names;
    if (g_autoptr(GDir) stream = g_dir_open(dir.c_str(), 0, nullptr)) {
        while (const gchar *name = g_dir_read_name(stream))
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path)
{
    // Depth first, so that each directory is empty when its turn comes.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir(const char *prefix, const std::string &base)
{
    const std::string pattern = std::string(prefix) + "-XXXXXX";
    g_autofree gchar *name =
        g_build_filename(base.empty() ? g_get_tmp_dir() : base.c_str(), pattern.c_str(), nullptr);
    // g_mkdtemp() fills in the X's within name itself, so name is copied only afterwards. On
    // failure path_ stays empty, which is what made() tests.
    if (g_mkdtemp(name) != nullptr)
        path_ = name;
}

TempDir::~TempDir()
{
    if (made())
        remove_tree(path_);
}

std::string TempDir::file(const std::string &name) const
{
    g_autofree gchar *joined = g_build_filename(path_.c_str(), name.c_str(), nullptr);
    return joined;
}

void PrintTo(const Stamp &stamp, std::ostream *os)
{
    *os << "{inode " << stamp.inode << ", mtime " << stamp.mtime_ns << " ns, " << stamp.size
        << " bytes}";
}

std::optional<Stamp> stamp_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Widened before multiplying, as a 32-bit time_t would overflow: 3 s and 5 ns give 3000000005.
    return Stamp{static_cast<unsigned long long>(st.st_ino),
                 static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                     static_cast<long long>(st.st_mtim.tv_nsec),
                 static_cast<long long>(st.st_size)};
}

} // namespace files
