#include "disk.h"

#include "descriptor.h"
#include "device_run.h"
#include "files.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace disk {
namespace {

// In the sandbox's own tmpfs /dev: gone with the sandbox.
const char kWorkDir[] = "/dev/.powercut";
const char kLoopControl[] = "/dev/loop-control";

// Small, but past the size below which mkfs makes no journal.
constexpr off_t kImageSize = 8 << 20;

// Far longer than a test lives: the journal's own timer never commits
// anything during one, so what reaches the image is what a flush forced.
// Background writeback of dirty pages does not commit either: under a
// journal it can at most allocate and write blocks that the committed state
// still counts as free, which a power cut loses with the rest.
const char kLongCommit[] = "commit=3600";

bool fail(std::string *why, const std::string &what)
{
    *why = what + ": " + strerror(errno);
    return false;
}

// A device node of the given type and number at path, made anew unless the
// one there already is it.
bool make_node(const std::string &path, mode_t type, dev_t number, std::string *why)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if ((st.st_mode & S_IFMT) == type && st.st_rdev == number)
            return true;
        unlink(path.c_str());
    }
    if (mknod(path.c_str(), type | 0600, number) != 0)
        return fail(why, "mknod " + path);
    return true;
}

// The device number of a block device as sysfs gives it ("7:3"): loop
// minors depend on the driver's partition setting.
bool device_number(const std::string &name, dev_t *number, std::string *why)
{
    const std::optional<std::string> text = files::read("/sys/block/" + name + "/dev");
    unsigned major_number = 0, minor_number = 0;
    if (!text || sscanf(text->c_str(), "%u:%u", &major_number, &minor_number) != 2) {
        *why = "no device number for " + name + " in /sys/block";
        return false;
    }
    *number = makedev(major_number, minor_number);
    return true;
}

struct ToolRun {
    int status = -1; // exit status; -1 when it did not exit
    std::string output;
};

// The e2fsprogs tools live in sbin, which a non-root PATH may lack.
std::string find_tool(const std::string &name)
{
    if (g_autofree gchar *found = g_find_program_in_path(name.c_str()))
        return found;
    for (const char *dir : {"/usr/sbin/", "/sbin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return "";
}

ToolRun run_tool(const std::string &name, const std::vector<std::string> &args)
{
    ToolRun result;
    const std::string path = find_tool(name);
    if (path.empty()) {
        result.output = name + " is not installed (scripts/deps/powercut.txt)";
        return result;
    }
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<gchar *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    gint wait_status = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &wait_status, &error)) {
        result.output = name + ": " + error->message;
        return result;
    }
    result.output = std::string(out) + err;
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    return result;
}

std::string joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Binds a free loop device to image, set to detach itself on its last close,
// and opens it: the caller closes the descriptor once something else (a
// mount) holds the device, or to give it up.
bool attach(const std::string &image, int *loop_fd, std::string *node, std::string *why)
{
    *why = loop_unavailable();
    if (!why->empty())
        return false;
    g_auto(FileDescriptor) control = open(kLoopControl, O_RDWR | O_CLOEXEC);
    if (control < 0)
        return fail(why, std::string("open ") + kLoopControl);
    g_auto(FileDescriptor) backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0)
        return fail(why, "open " + image);
    // A device found free can be taken by another process before it is
    // bound: then ask for another one.
    for (int attempt = 0; attempt < 10; attempt++) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            return fail(why, "LOOP_CTL_GET_FREE");
        const std::string name = "loop" + std::to_string(number);
        *node = "/dev/" + name;
        dev_t device = 0;
        if (!device_number(name, &device, why) || !make_node(*node, S_IFBLK, device, why))
            return false;
        g_auto(FileDescriptor) loop = open(node->c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0)
            return fail(why, "open " + *node);
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        strncpy(reinterpret_cast<char *>(config.info.lo_file_name), image.c_str(),
                LO_NAME_SIZE - 1);
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            *loop_fd = g_steal_fd(&loop);
            return true;
        }
        const bool taken = errno == EBUSY;
        fail(why, "LOOP_CONFIGURE " + *node);
        if (!taken)
            return false;
    }
    return false;
}

// One line of debugfs's "ls -p": /inode/mode/uid/gid/name/size/, the size
// empty for a directory.
struct Entry {
    std::string name;
    bool regular = false;
    std::string size;
};

bool parse_entry(const std::string &line, Entry *entry)
{
    std::vector<std::string> fields;
    std::size_t start = 1;
    if (line.empty() || line[0] != '/')
        return false;
    for (std::size_t slash = line.find('/', start); slash != std::string::npos;
         slash = line.find('/', start)) {
        fields.push_back(line.substr(start, slash - start));
        start = slash + 1;
    }
    if (fields.size() != 6)
        return false;
    entry->name = fields[4];
    entry->regular = fields[1].size() == 6 && fields[1].compare(0, 2, "10") == 0;
    entry->size = fields[5];
    return true;
}

} // namespace

std::string loop_unavailable()
{
    static const std::string reason = [] {
        std::string why;
        if (!make_node(kLoopControl, S_IFCHR, makedev(10, 237), &why))
            return why;
        g_auto(FileDescriptor) control = open(kLoopControl, O_RDWR | O_CLOEXEC);
        if (control < 0)
            return std::string("open ") + kLoopControl + ": " + strerror(errno) +
                   " (no loop driver?)";
        if (ioctl(control, LOOP_CTL_GET_FREE) < 0)
            return std::string("LOOP_CTL_GET_FREE: ") + strerror(errno);
        return std::string();
    }();
    return reason;
}

std::string image_name(pid_t pid)
{
    return "kvs-powercut-" + std::to_string(pid) + ".img";
}

std::vector<std::string> bound_to_images_of(pid_t pid)
{
    std::vector<std::string> bound;
    for (const std::string &name : files::list("/sys/block")) {
        if (name.compare(0, 4, "loop") != 0)
            continue;
        const std::optional<std::string> backing =
            files::read("/sys/block/" + name + "/loop/backing_file");
        if (backing && backing->find(image_name(pid)) != std::string::npos)
            bound.push_back(name);
    }
    return bound;
}

bool detach(const std::string &loop, std::string *why)
{
    const std::string node = "/dev/" + loop;
    g_auto(FileDescriptor) fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(why, "open " + node);
    return ioctl(fd, LOOP_CLR_FD) == 0 || fail(why, "LOOP_CLR_FD " + node);
}

std::optional<std::string> Cut::file(const std::string &name) const
{
    const auto found = files.find(name);
    if (found == files.end())
        return std::nullopt;
    return found->second;
}

Storage::Storage(std::string mount_point) : mount_point_(std::move(mount_point))
{
    mkdir(kWorkDir, 0700);
    const std::string base = std::string(kWorkDir) + "/" + image_name(device::env.run_pid);
    image_ = base;
    copy_ = base + ".cut";
    dumped_ = base + ".dumped";
}

Storage::~Storage()
{
    std::string why;
    if (mounted_)
        unmount(&why);
    for (const std::string *path : {&image_, &copy_, &dumped_})
        unlink(path->c_str());
}

bool Storage::mount_image(const std::string &options, std::string *why)
{
    // The mount holds the device once made; without one, the descriptor's
    // close frees it.
    g_auto(FileDescriptor) loop_fd = -1;
    std::string node;
    if (!attach(image_, &loop_fd, &node, why))
        return false;
    mounted_ = mount(node.c_str(), mount_point_.c_str(), "ext4", 0, options.c_str()) == 0 ||
               fail(why, "mount " + node + " on " + mount_point_ + " -o " + options);
    return mounted_;
}

bool Storage::unmount(std::string *why)
{
    mounted_ = false;
    if (umount2(mount_point_.c_str(), 0) == 0)
        return true;
    fail(why, "umount " + mount_point_);
    // Whatever still holds it, the device must not stay behind.
    umount2(mount_point_.c_str(), MNT_DETACH);
    return false;
}

bool Storage::format(const std::map<std::string, File> &files, std::string *why)
{
    if (mounted_ && !unmount(why))
        return false;
    unlink(image_.c_str());
    {
        g_auto(FileDescriptor) fd =
            open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(why, "create " + image_);
        if (ftruncate(fd, kImageSize) != 0)
            return fail(why, "size " + image_);
    }

    // Inode tables and journal written now, not by a kernel thread while a
    // test runs.
    const std::vector<std::string> mkfs = {"-q", "-F", "-E",
                                           "lazy_itable_init=0,lazy_journal_init=0", image_};
    const ToolRun made = run_tool("mkfs.ext4", mkfs);
    if (made.status != 0) {
        *why = "mkfs.ext4 " + joined(mkfs) + ": " + made.output;
        return false;
    }
    // Written through the file system, and out in full by the unmount.
    if (!mount_image("", why))
        return false;
    for (const auto &[name, file] : files) {
        const std::string path = mount_point_ + "/" + name;
        const bool written =
            files::write(path, file.bytes, why) &&
            (chown(path.c_str(), file.owner, file.owner) == 0 || fail(why, "chown " + path)) &&
            (chmod(path.c_str(), file.mode) == 0 || fail(why, "chmod " + path));
        if (!written) {
            std::string ignored;
            unmount(&ignored);
            return false;
        }
    }
    if (!unmount(why))
        return false;
    const std::optional<std::string> image = files::read(image_);
    if (!image)
        return fail(why, "read " + image_);
    formatted_ = *image;
    files_ = files;
    return true;
}

bool Storage::power_on(std::string *why)
{
    if (formatted_.empty()) {
        *why = "no file system formatted";
        return false;
    }
    if (mounted_ && !unmount(why))
        return false;
    if (!files::write(image_, formatted_, why) || !mount_image(kLongCommit, why))
        return false;
    // What the file system shows must be the formatted state, not blocks a
    // reused loop device still had cached from an earlier image.
    for (const auto &[name, file] : files_)
        if (files::read(mount_point_ + "/" + name) != file.bytes) {
            *why = "the mounted file system does not hold " + name + " as formatted";
            return false;
        }
    return true;
}

bool Storage::power_cut(Cut *cut, std::string *why)
{
    *cut = Cut{};
    if (!mounted_) {
        *why = "power cut without power_on";
        return false;
    }
    const std::optional<std::string> image = files::read(image_);
    const int error = errno;
    if (!unmount(why))
        return false;
    if (!image) {
        errno = error;
        return fail(why, "read " + image_);
    }
    if (!files::write(copy_, *image, why))
        return false;

    // The journal replayed as at the next boot. The superblock's free counts
    // are not kept current while mounted: fixing them is status 1.
    const ToolRun fsck = run_tool("e2fsck", {"-fy", copy_});
    cut->fsck_status = fsck.status;
    cut->fsck_output = fsck.output;
    if (fsck.status != 0 && fsck.status != 1) {
        *why = "e2fsck -fy: status " + std::to_string(fsck.status) + "\n" + fsck.output;
        return false;
    }

    const ToolRun listed = run_tool("debugfs", {"-R", "ls -p /", copy_});
    std::istringstream lines(listed.output);
    std::vector<Entry> regular;
    for (std::string line; std::getline(lines, line);) {
        Entry entry;
        if (!parse_entry(line, &entry))
            continue;
        if (entry.regular)
            regular.push_back(entry);
        else
            cut->others.push_back(entry.name);
    }
    // debugfs reports a file system it cannot open on its output, not in its
    // status: a root directory without "." was never read.
    if (std::find(cut->others.begin(), cut->others.end(), ".") == cut->others.end()) {
        *why = "debugfs could not list the root directory:\n" + listed.output;
        return false;
    }
    for (const Entry &entry : regular) {
        unlink(dumped_.c_str());
        const ToolRun dump =
            run_tool("debugfs", {"-R", "dump /" + entry.name + " " + dumped_, copy_});
        const std::optional<std::string> bytes = files::read(dumped_);
        if (!bytes || std::to_string(bytes->size()) != entry.size) {
            *why = "debugfs could not dump " + entry.name + " (" + entry.size + " bytes):\n" +
                   dump.output;
            return false;
        }
        cut->files[entry.name] = *bytes;
    }
    return true;
}

bool Storage::power_on_after_cut(std::string *why)
{
    if (mounted_ && !unmount(why))
        return false;
    const std::optional<std::string> cut = files::read(copy_);
    if (!cut)
        return fail(why, "read " + copy_);
    return files::write(image_, *cut, why) && mount_image("", why);
}

} // namespace disk
