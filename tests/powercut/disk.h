#pragma once

// The storage under a directory of the sandboxed device: a small ext4 file
// system in an image file on the sandbox's tmpfs, attached to a loop device
// and mounted over the directory. A power cut at an instant is the image file
// as it stands at that instant: what the file system has committed to its
// journal or written home, and nothing that is still only in memory.
//
// Loop devices are global to the machine: every device this attaches is set
// to detach itself on its last close, so that an unmount, or the end of the
// sandbox's mount namespace with the process that made it, frees it.

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace disk {

// Why no loop device can be attached here; empty when one can. Makes the
// loop control node in the sandbox's /dev on the way.
std::string loop_unavailable();

// The name of the image files the process with this PID uses: whatever still
// names it among the machine's loop devices after that process ended has
// leaked.
std::string image_name(pid_t pid);

// The loop devices (e.g. "loop3") still bound to an image of the process
// with this PID; detach() unbinds one.
std::vector<std::string> bound_to_images_of(pid_t pid);
bool detach(const std::string &loop, std::string *why);

// What storage held at a power cut, read back from a copy of the image after
// e2fsck has replayed its journal, without mounting it.
struct Cut {
    int fsck_status = -1; // e2fsck's exit status
    std::string fsck_output;
    // The regular files of the file system's root directory, with their
    // bytes, and the names of its other entries (".", "..", "lost+found").
    std::map<std::string, std::string> files;
    std::vector<std::string> others;

    std::optional<std::string> file(const std::string &name) const;
};

// A file of the file system's root directory, as format() makes it.
struct File {
    std::string bytes;
    uid_t owner = 0; // its owner and group
    mode_t mode = 0644;
};

class Storage {
public:
    explicit Storage(std::string mount_point);
    ~Storage();
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;

    // Makes a new file system holding the given files (by name) in its root
    // directory, written out in full: the state every power_on() starts
    // from.
    bool format(const std::map<std::string, File> &files, std::string *why);

    // A fresh copy of the formatted state, mounted at the mount point with a
    // journal commit interval far longer than a test lives: from here on,
    // only what is flushed reaches the image.
    bool power_on(std::string *why);

    // The image as it stands now, then the file system unmounted; the copy
    // checked and read back.
    bool power_cut(Cut *cut, std::string *why);

    // The next boot after the last power_cut(): the copy it left, replayed
    // and checked, mounted at the mount point.
    bool power_on_after_cut(std::string *why);

private:
    bool mount_image(const std::string &options, std::string *why);
    bool unmount(std::string *why);

    std::string mount_point_;
    std::string image_;                 // the image the loop device reads and writes
    std::string copy_;                  // the copy a power cut leaves
    std::string dumped_;                // where debugfs puts a file it reads back
    std::string formatted_;             // the image after format()
    std::map<std::string, File> files_; // what format() put there
    bool mounted_ = false;
};

} // namespace disk
