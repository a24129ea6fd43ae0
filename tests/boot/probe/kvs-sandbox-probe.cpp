// Checks, from inside a service, each protection of kestrune-video-sync.service
// that can only be seen from inside: started in place of the command (a
// drop-in that swaps ExecStart, so every other setting of the unit applies)
// with the argument "confined", and once as a plain service with "plain" to
// show that the checks can fail.
//
// A static program that needs nothing but libc and itself: a unit with a
// root of its own has no shell, no tools and no /proc to run a script with.
//
// Prints one line per check on stdout (the journal, identifier
// kvs-sandbox-probe):  check LABEL NAME held|open|n/a DETAIL
// "held" means the protection is in force, "open" that it is not, "n/a" that
// this sandbox cannot be judged on it (judge_probe.py accepts that only for a
// check the unit does not claim). Between "begin LABEL PID" and
// "end LABEL PID".
//
// What only the kernel's view from outside shows truthfully (capabilities,
// no_new_privs, the seccomp mode, the namespaces) kvs-boot-harness reads
// from /proc/PID while the probe waits: after its lines it leaves READY
// (its PID) in /etc/kestrune and waits for the harness's RELEASE there.
//
// Needs the markers that "kvs-boot-harness probe_markers" leaves outside the
// sandbox: /tmp/kvs-probe-marker and /root/kvs-probe-marker.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const READY = "/etc/kestrune/.kvs-probe-ready";
const char *const RELEASE = "/etc/kestrune/.kvs-probe-release";
// Below the unit's start timeout (30 s), so that a probe nobody releases
// still ends on its own instead of failing its unit.
const int WAIT_SECONDS = 20;

std::string label = "confined";

// One word: judge_probe.py splits a line at its first four spaces.
void report(const char *name, const char *state, std::string detail)
{
    if (detail.empty())
        detail = "-";
    std::replace(detail.begin(), detail.end(), ' ', '_');
    std::printf("check %s %s %s %s\n", label.c_str(), name, state, detail.c_str());
}

void held_if(const char *name, bool held, const std::string &detail)
{
    report(name, held ? "held" : "open", detail);
}

std::string error_name(int e)
{
    const char *name = strerrorname_np(e);
    return name ? name : "errno_" + std::to_string(e);
}

bool visible(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// 0 when path could be opened with flags (and was closed again, nothing
// written), its errno otherwise.
int open_error(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// 0 when a file could be created at path (it is removed again), its errno
// otherwise. A stale file from an earlier run opens as well.
int create_error(const std::string &path)
{
    const int e = open_error(path, O_WRONLY | O_CREAT);
    if (e == 0)
        unlink(path.c_str());
    return e;
}

// Runs call in a child, so that what it changes (its priority, its
// personality, its mount namespace) leaves the probe itself as it was.
// 0 when the call succeeded, its errno when it failed, -1 when the child
// could not be made or was killed: never mistaken for a refusal. Where the
// unit's filter refuses making a process at all, the call is made here: if
// it goes through, the check fails anyway, whatever it changed.
template <class Call>
int in_child(Call call, std::string &why)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0 && errno == EPERM)
        return call() == 0 ? 0 : errno;
    if (pid < 0) {
        why = "fork_failed:" + error_name(errno);
        return -1;
    }
    if (pid == 0)
        _exit(call() == 0 ? 0 : errno);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        why = "child_ended_abnormally";
        return -1;
    }
    return WEXITSTATUS(status);
}

// held when call fails in a child; detail names the error.
template <class Call>
void refused_in_child(const char *name, Call call)
{
    std::string why;
    const int e = in_child(call, why);
    if (e < 0)
        report(name, "open", why);
    else
        held_if(name, e != 0, e != 0 ? error_name(e) : "succeeded");
}

// held when none of the paths opens with flags (each one that does is
// closed at once, nothing written), or when there is none (detail none).
void none_opens_for_writing(const char *name, const std::vector<std::string> &paths, int flags,
                            const char *none)
{
    std::string opened, refused;
    for (const auto &path : paths) {
        const int e = open_error(path, flags);
        if (e == 0)
            opened += "," + path;
        else
            refused += "," + path + ":" + error_name(e);
    }
    if (paths.empty())
        report(name, "held", none);
    else if (!opened.empty())
        report(name, "open", "opened_" + opened.substr(1));
    else
        report(name, "held", "refused_" + refused.substr(1));
}

void write_refused(const char *name, const std::string &path)
{
    const int e = create_error(path);
    held_if(name, e != 0,
            e != 0 ? "cannot_create_" + path + ":" + error_name(e) : "created_" + path);
}

void file_system_checks()
{
    write_refused("usr-read-only", "/usr/.kvs-probe");
    write_refused("etc-read-only", "/etc/.kvs-probe");
    write_refused("var-read-only", "/var/lib/.kvs-probe");
    // The one directory the command writes: it must stay writable.
    const int e = create_error("/etc/kestrune/.kvs-probe");
    held_if("etc-kestrune-writable", e == 0, e == 0 ? "writable" : "not_writable:" + error_name(e));

    const bool marker = visible("/root/kvs-probe-marker");
    DIR *home = opendir("/home");
    const int home_error = home ? 0 : errno;
    if (home)
        closedir(home);
    held_if("home-hidden", !marker && home_error != 0,
            std::string(marker ? "/root/kvs-probe-marker_visible"
                               : "/root/kvs-probe-marker_not_visible") +
                "," +
                (home_error ? "/home_not_listable:" + error_name(home_error) : "/home_listable"));

    // Whether the unit has a /tmp of its own or none at all, the machine's
    // is what must not be seen.
    const bool tmp_marker = visible("/tmp/kvs-probe-marker");
    held_if("tmp-private", !tmp_marker,
            tmp_marker ? "/tmp/kvs-probe-marker_visible"
                       : (visible("/tmp") ? "own_/tmp" : "no_/tmp"));
}

// An IPv4 socket: refused outright under RestrictAddressFamilies=AF_UNIX;
// where it can be made, connecting to port 9 (where nothing listens) says
// what the network namespace lets through.
void inet_socket_check()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report("inet-socket", "held", "socket:" + error_name(errno));
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    report("inet-socket", "open",
           "socket_made,connect:" + (connected ? std::string("connected") : error_name(errno)));
    close(fd);
}

// Calls that need no privilege but that the unit's filter denies
// (~@resources), then what LockPersonality=, RestrictNamespaces= and
// ProtectHostname= stop.
void call_checks()
{
    refused_in_child("filter-setpriority", [] {
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, 0);
        if (now == -1 && errno != 0)
            return -1;
        return setpriority(PRIO_PROCESS, 0, std::min(now + 5, 19));
    });
    // The mask it has already: the call is what is refused, not the CPU.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
        CPU_ZERO(&mask);
        CPU_SET(0, &mask);
    }
    const bool pinned = sched_setaffinity(0, sizeof mask, &mask) == 0;
    held_if("filter-sched-setaffinity", !pinned, pinned ? "succeeded" : error_name(errno));
    refused_in_child("personality-locked", [] { return personality(PER_LINUX32) == -1 ? -1 : 0; });
    refused_in_child("namespaces-restricted", [] { return unshare(CLONE_NEWNS); });
    // In a child, so that a policy that was granted ends with it.
    refused_in_child("realtime-refused", [] {
        sched_param fifo{};
        fifo.sched_priority = 1;
        return sched_setscheduler(0, SCHED_FIFO, &fifo);
    });
    refused_in_child("wx-memory-refused", [] {
        void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return page == MAP_FAILED ? -1 : munmap(page, 4096);
    });
    // The clock's tick set to the value it has: a change that changes
    // nothing, and still takes what setting the clock takes.
    refused_in_child("clock-refused", [] {
        timex now{};
        if (adjtimex(&now) < 0)
            return -1;
        timex same{};
        same.modes = ADJ_TICK;
        same.tick = now.tick;
        return adjtimex(&same) < 0 ? -1 : 0;
    });
    // The kernel's ring buffer, read as dmesg does (only a little of it).
    refused_in_child("kernel-log-unreadable", [] {
        char some[64];
        return klogctl(3 /* SYSLOG_ACTION_READ_ALL */, some, sizeof some) < 0 ? -1 : 0;
    });
    // A set-user-ID file where the unit may write: made, then removed at once.
    const char *const suid = "/etc/kestrune/.kvs-probe-suid";
    const int fd = open(suid, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        report("suid-refused", "n/a", std::string("not_made:") + error_name(errno));
    } else {
        const bool set = fchmod(fd, 04755) == 0;
        const std::string why = set ? "set-user-ID_set" : error_name(errno);
        close(fd);
        unlink(suid);
        held_if("suid-refused", !set, why);
    }

    // Other services' System V queues, semaphores and shared memory are
    // uid 0's own: a unit keeps them out of reach with an IPC namespace of
    // its own or by refusing the calls. Whatever is made here is removed at
    // once.
    std::string made, refused;
    const auto tried = [&](const char *call, int id, const std::function<void(int)> &remove) {
        if (id >= 0) {
            remove(id);
            made += std::string(",") + call;
        } else {
            refused += std::string(",") + call + ":" + error_name(errno);
        }
    };
    tried("shmget", shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600),
          [](int id) { shmctl(id, IPC_RMID, nullptr); });
    tried("msgget", msgget(IPC_PRIVATE, IPC_CREAT | 0600),
          [](int id) { msgctl(id, IPC_RMID, nullptr); });
    tried("semget", semget(IPC_PRIVATE, 1, IPC_CREAT | 0600),
          [](int id) { semctl(id, 0, IPC_RMID); });
    if (made.empty())
        report("ipc-refused", "held", refused.substr(1));
    else
        report("ipc-refused", "open", "made" + made);

    char name[256] = {};
    gethostname(name, sizeof name - 1);
    if (sethostname("kvs-probe-renamed", std::strlen("kvs-probe-renamed")) == 0) {
        // The machine's own name where it could change: put back at once.
        const bool restored = sethostname(name, std::strlen(name)) == 0;
        report("hostname-protected", "open", restored ? "renamed" : "renamed,not_restored");
    } else {
        report("hostname-protected", "held",
               std::string("name_stays_") + name + ":" + error_name(errno));
    }
}

std::vector<std::string> block_devices;

int note_block_device(const char *path, const struct stat *st, int, FTW *)
{
    if (S_ISBLK(st->st_mode))
        block_devices.emplace_back(path);
    return 0;
}

// Only the pseudo devices, the journal's socket and nothing that reaches
// the kernel's log, a console or a disk.
void device_checks()
{
    static const std::set<std::string> pseudo = {
        "char", "core",   "fd",  "full",   "hugepages", "log",    "mqueue", "null",    "ptmx",
        "pts",  "random", "shm", "stderr", "stdin",     "stdout", "tty",    "urandom", "zero"};
    DIR *dev = opendir("/dev");
    if (!dev) {
        report("dev-private", "held", "no_/dev:" + error_name(errno));
    } else {
        std::set<std::string> extra;
        while (const dirent *entry = readdir(dev)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && !pseudo.count(name))
                extra.insert(name);
        }
        closedir(dev);
        std::string detail;
        for (const auto &name : extra)
            detail += "," + name;
        held_if("dev-private", extra.empty(),
                extra.empty() ? "only_pseudo_devices" : "extra" + detail);
    }

    // /dev/log still reaches the journal; the host looks for this record.
    const std::string text = label + " " + std::to_string(getpid());
    const std::string datagram = "<13>kvs-probe-devlog[" + std::to_string(getpid()) + "]: " + text;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, "/dev/log");
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()))
        report("dev-log", "held", "sent_" + text);
    else
        report("dev-log", "open", "/dev/log:" + error_name(errno));
    if (fd >= 0)
        close(fd);

    const int kmsg = open_error("/dev/kmsg", O_WRONLY);
    held_if("kmsg-not-writable", kmsg != 0,
            kmsg ? "/dev/kmsg:" + error_name(kmsg) : "/dev/kmsg_opened");

    // Every block device node, wherever under /dev, and the console; each
    // opened for writing and closed again, nothing written.
    block_devices.clear();
    nftw("/dev", note_block_device, 16, FTW_PHYS);
    std::vector<std::string> nodes = block_devices;
    if (visible("/dev/console"))
        nodes.emplace_back("/dev/console");
    none_opens_for_writing("disks-not-writable", nodes, O_WRONLY | O_NONBLOCK,
                           "no_disk_or_console_node");
}

// The unit's own cgroup and the roots of every hierarchy it may see, v2 or
// a v1 hybrid: none may open for writing.
std::vector<std::string> cgroup_files()
{
    std::vector<std::string> dirs = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified",
                                     "/sys/fs/cgroup/systemd"};
    std::ifstream own("/proc/self/cgroup");
    std::string line;
    while (std::getline(own, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/")
            continue;
        if (controllers.empty()) {
            dirs.push_back("/sys/fs/cgroup" + path);
            dirs.push_back("/sys/fs/cgroup/unified" + path);
        } else if (controllers == "name=systemd") {
            dirs.push_back("/sys/fs/cgroup/systemd" + path);
        }
    }
    std::vector<std::string> files;
    for (const auto &dir : dirs)
        if (visible(dir + "/cgroup.procs"))
            files.push_back(dir + "/cgroup.procs");
    return files;
}

bool numeric(const char *name)
{
    return *name &&
           std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; });
}

void kernel_interface_checks()
{
    // ProcSubset=pid, or no /proc at all: nothing of the kernel's own.
    DIR *proc = opendir("/proc");
    const int proc_error = proc ? 0 : errno;
    if (!proc)
        report("proc-subset", "held", "no_/proc:" + error_name(proc_error));
    else
        held_if("proc-subset", !visible("/proc/sys") && !visible("/proc/cpuinfo"),
                visible("/proc/sys") || visible("/proc/cpuinfo")
                    ? "/proc/sys_or_/proc/cpuinfo_visible"
                    : "/proc/sys_and_/proc/cpuinfo_hidden");

    // Other processes: hidden for certain only where there is no /proc. A
    // root:root unit sees every process in a /proc of its own whatever
    // ProtectProc= says (the kernel lets group 0 see them all), so a visible
    // one there is not a fault of such a unit: n/a.
    if (!proc) {
        report("proc-others-hidden", "held", "no_/proc:" + error_name(proc_error));
    } else {
        const std::string self = std::to_string(getpid());
        int others = 0;
        while (const dirent *entry = readdir(proc))
            others += numeric(entry->d_name) && self != entry->d_name;
        closedir(proc);
        if (others == 0)
            report("proc-others-hidden", "held", "no_other_process_in_/proc");
        else
            report("proc-others-hidden", "n/a",
                   std::to_string(others) + "_other_processes_in_/proc");
    }

    // Opened for writing and closed: a write there would drop the caches.
    const int sys = open_error("/proc/sys/vm/drop_caches", O_WRONLY);
    held_if("proc-sys-read-only", sys != 0,
            sys ? "/proc/sys/vm/drop_caches:" + error_name(sys)
                : "/proc/sys/vm/drop_caches_opened");

    none_opens_for_writing("cgroups-read-only", cgroup_files(), O_WRONLY, "no_cgroup_file");
}

// READY with this PID, then RELEASE awaited for at most WAIT_SECONDS: the
// harness reads /proc/PID from outside in between.
void wait_for_release()
{
    std::FILE *ready = std::fopen(READY, "w");
    if (!ready || std::fprintf(ready, "%d\n", static_cast<int>(getpid())) < 0 ||
        std::fclose(ready) != 0) {
        std::printf("cannot leave %s: %s\n", READY, error_name(errno).c_str());
        return;
    }
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause = {0, 50 * 1000 * 1000};
    bool released = false;
    do {
        released = visible(RELEASE);
        if (!released)
            nanosleep(&pause, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (!released && now.tv_sec - start.tv_sec < WAIT_SECONDS);
    if (released)
        std::printf("released\n");
    else
        std::printf("not released after %d s\n", WAIT_SECONDS);
    unlink(READY);
    unlink(RELEASE);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        label = argv[1];
    // Whole lines into the journal's stream, each as soon as it is known.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int pid = getpid();
    std::printf("begin %s %d\n", label.c_str(), pid);
    file_system_checks();
    inet_socket_check();
    call_checks();
    device_checks();
    kernel_interface_checks();
    std::printf("end %s %d\n", label.c_str(), pid);
    wait_for_release();
    return 0;
}
