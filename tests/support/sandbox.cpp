#include "sandbox.h"

#include "descriptor.h"
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {
namespace {

bool fail(std::string *why, const std::string &what)
{
    *why = what + ": " + strerror(errno);
    return false;
}

bool make_dir(const std::string &path, mode_t mode, std::string *why)
{
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return true;
    return fail(why, "mkdir " + path);
}

// Binds the host's device node (reached through an descriptor opened before
// /dev was covered) onto an empty file of the same name in the new /dev.
bool bind_device(int fd, const char *name, std::string *why)
{
    const std::string path = std::string("/dev/") + name;
    {
        g_auto(FileDescriptor) made = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (made < 0)
            return fail(why, "create " + path);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail(why, "bind " + path);
    return true;
}

// user_namespace: whether this is a user namespace other than the host's,
// where the overlay keeps its own records (whiteouts of removed files, opaque
// directories) in user.* attributes, since trusted.* ones are refused there.
bool overlay(const char *target, const char *name, bool user_namespace, std::string *why)
{
    const std::string base = std::string("/dev/.sandbox/") + name;
    if (!make_dir(base, 0700, why) || !make_dir(base + "/upper", 0755, why) ||
        !make_dir(base + "/work", 0700, why))
        return false;
    const std::string options = std::string("lowerdir=") + target + ",upperdir=" + base +
                                "/upper,workdir=" + base + "/work" +
                                (user_namespace ? ",userxattr" : "");
    if (mount("overlay", target, "overlay", 0, options.c_str()) != 0)
        return fail(why, std::string("overlay on ") + target);
    return true;
}

// The text of /proc/self/uid_map, or "" when /proc is not the kernel's (a
// chroot without /proc, or a plain directory in its place).
std::string own_uid_map()
{
    struct statfs fs {};
    if (statfs("/proc/self/uid_map", &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)
        return "";
    return files::read("/proc/self/uid_map").value_or("");
}

// Puts the calling process, whose "/" is not a mount point (a chroot), below
// a root of its own that is one: a tmpfs holding every top-level entry of the
// old root, directories bound with everything mounted below them, links made
// again (a merged /usr keeps its /bin -> usr/bin). It enters it with chroot,
// as pivot_root refuses a root that is not a mount point, in the same working
// directory. Returns the directory the tmpfs is mounted on, or "" with the
// reason in why.
//
// Until the new root is entered, no mount of this namespace can be made
// private, so whatever is mounted here also appears in the peers of the mount
// holding the chroot, if that one is shared. That is harmless only where this
// mount namespace belongs to a user namespace other than the host's: the
// first mount namespace of such a user namespace was copied from a more
// privileged one, and the kernel reduced its shared mounts to slaves then, so
// nothing mounted here reaches the host. In the host's user namespace the
// mount holding the chroot may be shared with the host's own "/": nothing is
// mounted then.
std::string enter_own_root(std::string *why)
{
    const std::string uid_map = own_uid_map();
    if (uid_map.empty()) {
        *why = "/ is not a mount point and /proc/self/uid_map cannot be read to tell the host's "
               "user namespace: a mount could reach the host";
        return "";
    }
    if (may_be_host_user_namespace(uid_map)) {
        *why = "/ is not a mount point and this is the host's user namespace: a mount could "
               "reach the host";
        return "";
    }

    g_autofree char *cwd = getcwd(nullptr, 0);
    if (!cwd)
        return fail(why, "getcwd"), "";
    // The root as /proc/self/root names it, never as "/": an emulator
    // running this test may translate absolute paths into a prefix of its
    // own (the foreign toolchain's /usr/<triplet>, whose /lib and /include
    // are not the root's), but not that link's target.
    const std::vector<std::string> names = files::list("/proc/self/root");
    if (names.empty()) {
        *why = "cannot list /";
        return "";
    }

    // A fresh directory of its own in the temporary directory ($TMPDIR,
    // which ctest points into the build tree, or /tmp, which every Debian
    // root has): a mount on it covers nothing that anyone uses, even where
    // it does appear in a peer. It stays behind, empty: it is a mount point
    // for as long as this namespace lives.
    g_autofree char *root = g_build_filename(g_get_tmp_dir(), ".kvs-sandbox-root-XXXXXX", nullptr);
    if (!g_mkdtemp(root))
        return fail(why, std::string("mkdtemp ") + root), "";
    if (mount("sandbox-root", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0)
        return fail(why, std::string("tmpfs on ") + root), "";
    // What is bound below it stays in this namespace.
    if (mount(nullptr, root, nullptr, MS_PRIVATE, nullptr) != 0)
        return fail(why, std::string("make ") + root + " private"), "";

    // Names relative to descriptors of the two roots, for the same reason:
    // an emulator translates absolute paths only.
    g_auto(FileDescriptor) old_root = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    g_auto(FileDescriptor) new_root = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_root < 0 || new_root < 0)
        return fail(why, std::string("open / and ") + root), "";
    for (const std::string &name : names) {
        const char *entry = name.c_str();
        const std::string target = root + ("/" + name);
        struct stat st {};
        if (fstatat(old_root, entry, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(why, "lstat /" + name), "";
        if (S_ISLNK(st.st_mode)) {
            std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t length = readlinkat(old_root, entry, link.data(), link.size());
            if (length < 0 || static_cast<std::size_t>(length) >= link.size())
                return fail(why, "readlink /" + name), "";
            link.resize(static_cast<std::size_t>(length));
            if (symlinkat(link.c_str(), new_root, entry) != 0)
                return fail(why, "symlink " + target), "";
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(new_root, entry, 0755) != 0)
                return fail(why, "mkdir " + target), "";
        } else {
            g_auto(FileDescriptor) made =
                openat(new_root, entry, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (made < 0)
                return fail(why, "create " + target), "";
        }
        if (mount(("/" + name).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return fail(why, "bind /" + name), "";
    }

    if (chdir(root) != 0 || chroot(".") != 0)
        return fail(why, std::string("chroot ") + root), "";
    if (chdir(cwd) != 0)
        return fail(why, std::string("chdir ") + cwd), "";
    return root;
}

} // namespace

bool may_be_host_user_namespace(const std::string &uid_map)
{
    g_auto(GStrv) split = g_strsplit_set(uid_map.c_str(), " \t\n", -1);
    std::vector<std::string> words;
    for (char **word = split; *word; word++) {
        if (!**word)
            continue;
        if (strspn(*word, "0123456789") != strlen(*word))
            return true; // not a map
        words.emplace_back(*word);
    }
    if (words.empty() || words.size() % 3 != 0)
        return true;
    // The kernel fixes the host's map to every ID onto itself, in one extent,
    // and that is what a process there reads of itself. A builder's namespace
    // maps a range of its own (root onto a subordinate range, or onto one
    // ID); one made with the host's very map cannot be told from it here, and
    // is refused too.
    return words.size() == 3 && words[0] == "0" && words[1] == "0" && words[2] == "4294967295";
}

int enter(std::string *why)
{
    const bool user_namespace = !may_be_host_user_namespace(own_uid_map());
    if (unshare(CLONE_NEWNS) != 0)
        return fail(why, "unshare(CLONE_NEWNS)"), -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // EINVAL: "/" is not the root of a mount, as in a chroot.
        if (errno != EINVAL)
            return fail(why, "make / private"), -1;
        const std::string own_root = enter_own_root(why);
        if (own_root.empty())
            return -1;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail(why, "make / private"), -1;
        // The bound temporary directory holds the new root again, on the
        // directory it is mounted on: a second way in that nothing needs.
        if (umount2(own_root.c_str(), MNT_DETACH) != 0)
            return fail(why, "unmount " + own_root), -1;
    }

    // The device nodes are opened inside the new namespace (a bind mount
    // cannot take its source from another one) and before /dev is covered.
    const char *devices[] = {"null", "zero", "full", "random", "urandom"};
    constexpr std::size_t kDevices = sizeof devices / sizeof devices[0];
    int device_fds[kDevices];
    std::size_t opened = 0;
    for (; opened < kDevices; opened++) {
        device_fds[opened] =
            open((std::string("/dev/") + devices[opened]).c_str(), O_RDWR | O_CLOEXEC);
        if (device_fds[opened] < 0)
            break;
    }
    bool ok = opened == kDevices || fail(why, std::string("open /dev/") + devices[opened]);
    ok = ok && (mount("sandbox-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=256m") == 0 ||
                fail(why, "tmpfs on /dev"));
    for (std::size_t i = 0; ok && i < kDevices; i++)
        ok = bind_device(device_fds[i], devices[i], why);
    // The binds hold the devices now; the descriptors are not needed either way.
    for (std::size_t i = 0; i < opened; i++)
        close(device_fds[i]);
    if (!ok)
        return -1;

    const char *links[][2] = {{"/proc/self/fd", "/dev/fd"},
                              {"/proc/self/fd/0", "/dev/stdin"},
                              {"/proc/self/fd/1", "/dev/stdout"},
                              {"/proc/self/fd/2", "/dev/stderr"}};
    for (auto &link : links)
        if (symlink(link[0], link[1]) != 0)
            return fail(why, std::string("symlink ") + link[1]), -1;
    if (!make_dir("/dev/shm", 01777, why) || !make_dir("/dev/.sandbox", 0700, why) ||
        !overlay("/etc", "etc", user_namespace, why) ||
        !overlay("/usr/share", "share", user_namespace, why))
        return -1;

    reset();

    g_auto(FileDescriptor) log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log_fd < 0)
        return fail(why, "socket"), -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (bind(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail(why, "bind /dev/log"), -1;
    chmod("/dev/log", 0666);
    return g_steal_fd(&log_fd);
}

void reset()
{
    for (const std::string &dir :
         {std::string("/etc/ortavel"), std::string("/usr/share/ortavel"), TARGET_DIR}) {
        files::remove_tree(dir);
        mkdir(dir.c_str(), 0755);
    }
}

std::optional<SyslogRecord> parse_record(const std::string &datagram)
{
    SyslogRecord record;
    if (datagram.size() < 3 || datagram[0] != '<')
        return std::nullopt;
    const std::size_t close_angle = datagram.find('>');
    if (close_angle == std::string::npos || close_angle < 2)
        return std::nullopt;
    record.priority = std::stoi(datagram.substr(1, close_angle - 1));
    // "Mmm dd hh:mm:ss " is 16 characters.
    const std::size_t tag = close_angle + 1 + 16;
    if (datagram.size() < tag)
        return std::nullopt;
    for (std::size_t open = datagram.find('[', tag); open != std::string::npos;
         open = datagram.find('[', open + 1)) {
        std::size_t end = open + 1;
        while (end < datagram.size() && datagram[end] >= '0' && datagram[end] <= '9')
            end++;
        if (end == open + 1 || datagram.compare(end, 3, "]: ") != 0)
            continue;
        record.identity = datagram.substr(tag, open - tag);
        record.pid = std::stol(datagram.substr(open + 1, end - open - 1));
        record.text = datagram.substr(end + 3);
        return record;
    }
    return std::nullopt;
}

void drain(int log_fd, std::vector<std::string> *out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(log_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return;
        out->emplace_back(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> split_words(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(' ', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start)
            words.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return words;
}

Run run(const Command &command, const std::optional<std::vector<std::string>> &argv, int log_fd)
{
    std::vector<std::string> words;
    if (!command.runner.empty()) {
        const std::string argv0 = argv && !argv->empty() ? (*argv)[0] : "";
        for (const std::string &word : command.runner)
            words.push_back(word == "@ARGV0@" ? argv0 : word);
        words.push_back(command.binary);
        if (argv)
            words.insert(words.end(), argv->begin() + (argv->empty() ? 0 : 1), argv->end());
    } else if (argv) {
        words = *argv;
    }
    std::vector<char *> pointers;
    for (std::string &word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    const std::string path = command.runner.empty() ? command.binary : words[0];

    Run result;
    result.pid = fork();
    if (result.pid == 0) {
        umask(022);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        execvp(path.c_str(), pointers.data());
        _exit(127);
    }
    for (;;) {
        pollfd p{log_fd, POLLIN, 0};
        poll(&p, 1, 10);
        drain(log_fd, &result.datagrams);
        if (waitpid(result.pid, &result.wait_status, WNOHANG) == result.pid)
            break;
    }
    drain(log_fd, &result.datagrams);
    for (const std::string &datagram : result.datagrams)
        if (auto record = parse_record(datagram))
            result.records.push_back(*record);
    return result;
}

bool under_ci()
{
    const char *ci = getenv("CI");
    return ci && std::string(ci) == "true";
}

} // namespace sandbox
