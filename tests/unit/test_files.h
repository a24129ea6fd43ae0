#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct KeyFileFree {
    void operator()(GKeyFile *key_file) const { g_key_file_free(key_file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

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

// Key files as the command itself loads them (G_KEY_FILE_NONE). A text that
// does not parse fails the test.
KeyFilePtr key_file_from_text(const std::string &text);
KeyFilePtr key_file_from_path(const std::string &path);
std::string key_file_text(GKeyFile *key_file);

// The raw (still escaped) text of a value, or nothing when the key is absent.
std::optional<std::string> raw_value(GKeyFile *key_file, const char *group, const char *key);
std::vector<std::string> group_names(GKeyFile *key_file);
std::vector<std::string> key_names(GKeyFile *key_file, const char *group);
