/*
 * Establishes what an undisturbed rewrite does and classifies what a disturbed one leaves against
 * it. rewrite() restores a starting state, runs the command and keeps the new target and the log
 * lines; traced_calls() repeats that run under strace and checks it against the kept result, and
 * crash_points() narrows the calls to those in the target's directory. Both results are cached by
 * kind of old target. Computing them leaves the device changed, so restore() has to come after
 * them and before a disturbed run.
 */
#include "device_left.h"

#include "device_run.h"
#include "files.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

namespace device {
namespace {

// Records every entry below dir (named from label on) but skip and what is
// below it.
void record_tree(const std::string &dir, const std::string &label, const std::string &skip,
                 std::map<std::string, std::string> *out)
{
    for (const std::string &name : files::list(dir)) {
        const std::string path = dir + "/" + name;
        if (path == skip)
            continue;
        struct stat st {};
        // lstat describes a symbolic link itself, so links are recorded but never followed out of
        // the tree.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) +
                           "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            what += " " + files::read(path).value_or("<unreadable>");
        (*out)[label + "/" + name] = what;
        if (S_ISDIR(st.st_mode))
            record_tree(path, label + "/" + name, skip, out);
    }
}

} // namespace

std::map<std::string, std::string> written_outside_target_dir()
{
    std::map<std::string, std::string> entries;
    // Keys carry the device's own paths, not the sandbox's: ETC_UPPER/a/b is recorded as /etc/a/b.
    // The target's directory is skipped with everything below it.
    record_tree(sandbox::ETC_UPPER, "/etc", sandbox::ETC_UPPER + "/kestrune", &entries);
    // The empty skip equals no path, so nothing is left out here.
    record_tree(sandbox::SHARE_UPPER, "/usr/share", "", &entries);
    return entries;
}

std::string name_of(OldTarget old)
{
    switch (old) {
    case OldTarget::Stale:
        return "stale";
    case OldTarget::Absent:
        return "absent";
    case OldTarget::Malformed:
        return "malformed";
    }
    return "?";
}

namespace {

TargetState old_state(OldTarget old)
{
    switch (old) {
    case OldTarget::Stale:
        return stale_target();
    case OldTarget::Absent:
        return std::nullopt;
    case OldTarget::Malformed:
        return malformed(stale_target());
    }
    return std::nullopt;
}

Rewrite make_rewrite(OldTarget old)
{
    using command_log::Line;
    Rewrite made;
    made.kind = old;
    // Must come before restore(): the first use of stale_target() resets the device and would wipe
    // the restored state.
    made.old_target = old_state(old);
    restore(made);
    made.lines = command_log::lines_of(run_command());
    made.new_target = files::read(sandbox::TARGET).value_or("");
    EXPECT_NE(made.old_target, made.new_target) << name_of(old) << ": the run must rewrite";
    // The device is not restored between the two runs, so this one meets the file the first one
    // wrote and should log the in-sync line and nothing else.
    EXPECT_EQ(command_log::lines_of(run_command()), std::vector<Line>{command_log::kInSync})
        << name_of(old) << ": the rewritten target must be in step";
    return made;
}

std::vector<syscalls::Call> trace_rewrite(const Rewrite &rewrite)
{
    // The earlier runs left the new target in place; without restoring the old one there would be
    // nothing to rewrite and the trace would miss the save.
    restore(rewrite);
    const syscalls::TracedRun traced = syscalls::run_traced(env.command.binary, {}, env.log_fd);
    EXPECT_TRUE(WIFEXITED(traced.run.wait_status) && WEXITSTATUS(traced.run.wait_status) == 0)
        << "the traced run failed: wait status " << traced.run.wait_status;
    EXPECT_EQ(command_log::lines_of(traced.run), rewrite.lines) << "tracing changed the run";
    EXPECT_EQ(files::read(sandbox::TARGET), rewrite.new_target) << "tracing changed the run";
    return traced.calls;
}

} // namespace

const Rewrite &rewrite(OldTarget old)
{
    // References into a std::map stay valid when other kinds are added, so callers may hold on to
    // the returned one.
    static std::map<OldTarget, Rewrite> made;
    auto found = made.find(old);
    if (found == made.end())
        found = made.emplace(old, make_rewrite(old)).first;
    return found->second;
}

const std::vector<syscalls::Call> &traced_calls(const Rewrite &rewrite)
{
    // Keyed by kind alone: a second Rewrite of the same kind gets the calls traced for the first.
    static std::map<OldTarget, std::vector<syscalls::Call>> traced;
    auto found = traced.find(rewrite.kind);
    if (found == traced.end())
        found = traced.emplace(rewrite.kind, trace_rewrite(rewrite)).first;
    return found->second;
}

std::vector<syscalls::Call> crash_points(const Rewrite &rewrite)
{
    return syscalls::calls_touching(traced_calls(rewrite), sandbox::TARGET_DIR);
}

void restore(const Rewrite &rewrite)
{
    sandbox::reset();
    install_master(table_defaults(), table_overrides());
    install_target(rewrite.old_target);
}

void PrintTo(TargetLeft left, std::ostream *os)
{
    switch (left) {
    case TargetLeft::Old:
        *os << "the old file";
        return;
    case TargetLeft::New:
        *os << "the new file";
        return;
    case TargetLeft::Absent:
        *os << "absent";
        return;
    case TargetLeft::Other:
        *os << "something else";
        return;
    }
    *os << "?";
}

TargetLeft target_left(const std::optional<std::string> &bytes, const Rewrite &rewrite)
{
    // Testing for absence first means bytes holds a value below, so an old target of nullopt
    // cannot match and be reported as Old.
    if (!bytes)
        return TargetLeft::Absent;
    if (*bytes == rewrite.new_target)
        return TargetLeft::New;
    if (bytes == rewrite.old_target)
        return TargetLeft::Old;
    return TargetLeft::Other;
}

bool old_or_new(TargetLeft left, const Rewrite &rewrite)
{
    // A missing target is acceptable only when the rewrite started without one; after a Stale or
    // Malformed start it means the old file was lost.
    return left == TargetLeft::New || left == TargetLeft::Old ||
           (left == TargetLeft::Absent && !rewrite.old_target);
}

} // namespace device
