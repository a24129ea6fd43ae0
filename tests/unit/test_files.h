#pragma once

#include <string>

// A fresh directory under the system temporary directory, removed together
// with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const char *name) const;

private:
    std::string path_;
};

// Whole-file helpers; the bytes may hold NULs. Failures fail the test.
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// What tells a rewritten file from one left alone: a replacement gets a new
// inode, an edit in place a new modification time or size.
struct FileStamp {
    unsigned long long inode;
    long long mtime_sec;
    long long mtime_nsec;
    long long size;
    bool operator==(const FileStamp &other) const
    {
        return inode == other.inode && mtime_sec == other.mtime_sec &&
               mtime_nsec == other.mtime_nsec && size == other.size;
    }
};
FileStamp stamp_of(const std::string &path);
