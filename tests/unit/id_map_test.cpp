#include "id_map.h"

#include "files.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The maps as the kernel writes them (columns padded with spaces), and what
// a test that needs uid:gid 1000 is told of them.

struct ReasonCase {
    const char *name;
    const char *uid_map;
    const char *gid_map;
    const char *reason; // "": the test runs
};

void PrintTo(const ReasonCase &row, std::ostream *os)
{
    *os << row.name;
}

class UnmappedOwner : public testing::TestWithParam<ReasonCase> {};

TEST_P(UnmappedOwner, IsNamedWithTheMapItIsMissingFrom)
{
    EXPECT_EQ(id_map::why_unmapped(1000, 1000, GetParam().uid_map, GetParam().gid_map),
              GetParam().reason);
}

constexpr const char *kHost = "         0          0 4294967295\n";
constexpr const char *kRootAlone = "         0          0          1\n";

INSTANTIATE_TEST_SUITE_P(
    Maps, UnmappedOwner,
    testing::Values(
        ReasonCase{"host", kHost, kHost, ""},
        // unshare -r, a rootless build.
        ReasonCase{"root_alone", kRootAlone, kRootAlone,
                   "uid 1000 is not mapped in this user namespace (/proc/self/uid_map: 0 0 1)"},
        ReasonCase{"group_alone_unmapped", kHost,
                   "         0          0          1\n         1     100000        999\n",
                   "gid 1000 is not mapped in this user namespace "
                   "(/proc/self/gid_map: 0 0 1; 1 100000 999)"},
        // A range's last ID is its first plus its count, less one.
        ReasonCase{"range_ends_below", "0 0 1000", kHost,
                   "uid 1000 is not mapped in this user namespace (/proc/self/uid_map: 0 0 1000)"},
        ReasonCase{"range_ends_on_it", "0 0 1001", kHost, ""},
        ReasonCase{"second_extent_holds_it", "0 1000 1\n1000 100000 1\n", kHost, ""},
        // Nothing known: the test runs, and says what went wrong if it fails.
        ReasonCase{"unreadable", "", "", ""},
        ReasonCase{"not_a_map", "uid_map: no such file\n", "0 0", ""}),
    [](const testing::TestParamInfo<ReasonCase> &row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// In user namespaces of its own: a test that needs uid 1000 is skipped where
// the namespace maps root alone, as `unshare -r` does, and chown to 1000
// indeed fails there; where 0-65535 are mapped, the test runs and chown
// works.

// What a child in a new user namespace saw: the helper's reason, and the
// errno of chown(file, 1000, 1000), 0 when it worked; or the step that
// failed before.
struct Seen {
    std::string why;
    int chown_errno = -1;
    std::string failed;
};

bool write_text(const std::string &path, const std::string &text)
{
    return files::write(path, text);
}

// Sends what the child saw to the parent, one line each, and exits.
[[noreturn]] void report(int fd, const std::string &why, int chown_errno, const std::string &failed)
{
    const std::string text = why + "\n" + std::to_string(chown_errno) + "\n" + failed + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    _exit(0);
}

// Forks a child that enters a new user namespace. Maps root alone in it
// itself (as unshare -r does) when parent_maps is empty; otherwise waits
// until the parent has written parent_maps into both its maps.
Seen seen_in_namespace(const std::string &file, const std::string &parent_maps)
{
    int to_parent[2], to_child[2];
    if (pipe2(to_parent, O_CLOEXEC) != 0 || pipe2(to_child, O_CLOEXEC) != 0)
        return {"", -1, "pipe"};
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(to_parent[0]);
        close(to_child[1]);
        // One byte first, which the parent waits for: whether the namespace
        // is there to be mapped.
        const bool unshared = unshare(CLONE_NEWUSER) == 0;
        const int unshare_errno = errno;
        ssize_t ignored = write(to_parent[1], unshared ? "u" : "x", 1);
        (void)ignored;
        if (!unshared)
            report(to_parent[1], "", -1, std::string("unshare: ") + std::strerror(unshare_errno));
        if (parent_maps.empty()) {
            if (!write_text("/proc/self/setgroups", "deny") ||
                !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                report(to_parent[1], "", -1, "writing the maps");
        } else {
            char go = 0;
            if (read(to_child[0], &go, 1) != 1 || go != 'g')
                report(to_parent[1], "", -1, "no maps from the parent");
        }
        const std::string why = id_map::why_unmapped(1000, 1000);
        report(to_parent[1], why, chown(file.c_str(), 1000, 1000) == 0 ? 0 : errno, "");
    }
    close(to_parent[1]);
    close(to_child[0]);
    std::string failed;
    if (pid < 0)
        failed = "fork";
    char unshared = 0;
    if (pid > 0 && read(to_parent[0], &unshared, 1) == 1 && unshared == 'u' &&
        !parent_maps.empty()) {
        const std::string proc = "/proc/" + std::to_string(pid);
        if (write_text(proc + "/uid_map", parent_maps) &&
            write_text(proc + "/gid_map", parent_maps)) {
            ssize_t ignored = write(to_child[1], "g", 1);
            (void)ignored;
        } else {
            failed = "cannot map " + parent_maps +
                     " into a user namespace here: " + std::strerror(errno);
        }
    }
    close(to_child[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(to_parent[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(to_parent[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    if (!failed.empty())
        return {"", -1, failed};
    g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", 3);
    if (g_strv_length(lines) < 3)
        return {"", -1, "the child said nothing"};
    Seen seen{lines[0], std::atoi(lines[1]), lines[2]};
    if (!seen.failed.empty() && seen.failed.back() == '\n')
        seen.failed.pop_back();
    return seen;
}

class OwnerInUserNamespace : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.made());
        ASSERT_TRUE(files::write(file_, "x\n"));
    }
    files::TempDir dir_{"kvs-id-map"};
    const std::string file_ = dir_.file("owned");
};

TEST_F(OwnerInUserNamespace, IsSkippedWhereOnlyRootIsMapped)
{
    const Seen seen = seen_in_namespace(file_, "");
    if (seen.failed.rfind("unshare: ", 0) == 0)
        GTEST_SKIP() << "no user namespace can be made here: " << seen.failed;
    ASSERT_EQ(seen.failed, "");
    EXPECT_EQ(seen.why, "uid 1000 is not mapped in this user namespace (/proc/self/uid_map: 0 " +
                            std::to_string(geteuid()) + " 1)");
    EXPECT_EQ(seen.chown_errno, EINVAL) << "what the skip stands for";
}

TEST_F(OwnerInUserNamespace, RunsWhereItIsMapped)
{
    // Only a namespace that maps 0-65535 itself can hand them on, and the
    // child's maps are named by its PID only in a /proc of this PID
    // namespace (not under a PID namespace of its own that kept the
    // caller's /proc, where that PID may be another process's).
    KVS_SKIP_UNLESS_MAPPED(65535, 65535);
    g_autofree char *self = g_file_read_link("/proc/self", nullptr);
    if (!self || std::string(self) != std::to_string(getpid()))
        GTEST_SKIP() << "/proc is not this PID namespace's: /proc/self is "
                     << (self ? self : "unreadable") << ", not " << getpid();
    const Seen seen = seen_in_namespace(file_, "0 0 65536");
    if (seen.failed.rfind("unshare: ", 0) == 0 || seen.failed.rfind("cannot map ", 0) == 0)
        GTEST_SKIP() << seen.failed;
    ASSERT_EQ(seen.failed, "");
    EXPECT_EQ(seen.why, "");
    EXPECT_EQ(seen.chown_errno, 0) << std::strerror(seen.chown_errno);
}

} // namespace
