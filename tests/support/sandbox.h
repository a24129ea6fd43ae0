#pragma once

// A throwaway device for running the installed command as it runs at boot:
// a private mount namespace in which /etc and /usr/share are overlays whose
// writes land in a tmpfs, the command's three directories start out empty,
// and /dev is a private tmpfs holding /dev/null (and friends) and a datagram
// socket at /dev/log. Nothing is created on the host; everything vanishes with
// the last process of the namespace. In a chroot whose "/" is not a mount
// point (a clean package build's), the sandbox first makes a root of its own
// that holds the old one's entries, and leaves an empty directory in the
// temporary directory ($TMPDIR, or /tmp).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// The command's files on the device: its two master layers, and the target
// with its directory.
inline const std::string DEFAULTS = "/usr/share/ortavel/ortavel.conf";
inline const std::string OVERRIDES = "/etc/ortavel/ortavel.conf";
inline const std::string TARGET_DIR = "/etc/kestrune";
inline const std::string TARGET = "/etc/kestrune/video.conf";

// Where the overlays keep what was written below /etc and /usr/share.
inline const std::string ETC_UPPER = "/dev/.sandbox/etc/upper";
inline const std::string SHARE_UPPER = "/dev/.sandbox/share/upper";

// Moves the calling process (which must be single-threaded) into a new
// sandbox. Returns the /dev/log socket, or -1 with the reason in why.
int enter(std::string *why);

// Whether a process whose /proc/self/uid_map reads uid_map may be in the
// host's user namespace: the map is the whole range of IDs onto itself, or not
// a map at all. Where "/" is not a mount point, enter() makes a root of its
// own only when this is false.
bool may_be_host_user_namespace(const std::string &uid_map);

// Empties the three directories again (/etc/kestrune recreated, empty).
void reset();

struct SyslogRecord {
    int priority = -1; // facility | severity
    std::string identity;
    long pid = -1;
    std::string text;
};

// Splits one datagram as glibc's syslog() formats it:
// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
std::optional<SyslogRecord> parse_record(const std::string &datagram);

// What a run of the command left behind.
struct Run {
    pid_t pid = -1;
    int wait_status = -1;
    std::vector<std::string> datagrams;
    std::vector<SyslogRecord> records; // the datagrams that parsed
};

// How the command is started: the binary, and an optional runner (an emulator
// for a foreign architecture) whose words go first. In the runner's words,
// @ARGV0@ stands for the argv[0] the program must see.
struct Command {
    std::string binary;
    std::vector<std::string> runner;
};

// Runs the command with the given argument vector (argv[0] included; no
// vector at all for an empty one) under umask 022, draining /dev/log while it
// runs: syslog() blocks once the socket's small queue is full.
Run run(const Command &command, const std::optional<std::vector<std::string>> &argv, int log_fd);

// Splits a runner given as one string of words separated by spaces.
std::vector<std::string> split_words(const std::string &text);

// Reads whatever datagrams are queued on the socket without waiting.
void drain(int log_fd, std::vector<std::string> *out);

// Whether this is a CI run, where a test that cannot run fails instead of
// skipping.
bool under_ci();

} // namespace sandbox
