#pragma once

// Files as every kind of test, the fuzz target and the benchmark see them:
// whole, any bytes (NUL included), and free of any test framework, so that
// each caller decides what a failure means for it.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace files {

// The file's bytes, or nullopt when it cannot be opened or read.
std::optional<std::string> read(const std::string &path);

// Writes bytes into path in place (created with 0666 less the umask, else
// truncated); false with the reason in *ret_why (when given) on any failure.
bool write(const std::string &path, const std::string &bytes, std::string *ret_why = nullptr);

// Adds bytes at the end of path (created as by write()), in one write where
// the bytes are few, so that processes appending lines do not interleave.
bool append(const std::string &path, const std::string &bytes, std::string *ret_why = nullptr);

// The names in dir, sorted, without "." and ".."; empty when it cannot be read.
std::vector<std::string> list(const std::string &dir);

// Whether anything (a dangling link too) has this name.
bool exists(const std::string &path);

// Removes path and everything below it, without following links out of it.
void remove_tree(const std::string &path);

// A fresh directory "<prefix>-XXXXXX" under base (the system's temporary
// directory by default), removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const char *prefix = "kvs-test", const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool made() const { return !path_.empty(); } // false: mkdtemp failed
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const; // path() + "/" + name

private:
    std::string path_;
};

// What tells a replaced or edited file from one left alone: a replacement
// gets a new inode, an edit in place a new modification time or size.
struct Stamp {
    unsigned long long inode = 0;
    long long mtime_ns = 0;
    long long size = 0;
    bool operator==(const Stamp &other) const
    {
        return inode == other.inode && mtime_ns == other.mtime_ns && size == other.size;
    }
    bool operator!=(const Stamp &other) const { return !(*this == other); }
};
void PrintTo(const Stamp &stamp, std::ostream *os);

// The stamp of the entry itself (a link is not followed), or nullopt when
// there is none.
std::optional<Stamp> stamp_of(const std::string &path);

} // namespace files
