/*
 * Establishes what an undisturbed rewrite does for each kind of old target, and judges against it
 * what a disturbed one left behind. The baseline comes from running the command twice on a
 * restored device; a traced run must then match it, and its calls supply the points for a sweep.
 * Both results are cached for the life of the process. Computing either one changes the device, so
 * a test has to call restore() after fetching them and before its own run.
 */
#include "device_left.h"

#include "device_run.h"
#include "files.h"
#include "glib_reasons.h"
#include "record_lists.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace device {

using command_log::kKeptTarget;

namespace {

// Records every entry below dir (named from label on) but skip and what is
// below it.
void record_tree(const std::string &dir, const std::string &label, const std::string &skip,
                 std::map<std::string, std::string> *out)
{
    for (const std::string &name : files::list(dir)) {
        const std::string path = dir + "/" + name;
        // Tested before the entry is looked at, so a skipped directory drops out with everything
        // below it. An empty skip matches nothing, since a path here contains a slash.
        if (path == skip)
            continue;
        // lstat keeps a symbolic link as an entry of its own, and the walk does not follow it out
        // of the tree.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // The modification time is part of the record, so a file rewritten with the same bytes
        // still shows as a difference.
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
    // The skipped path is the one in the upper directory, not the label, because record_tree
    // compares real paths. The labels make the keys read as paths on the device.
    record_tree(sandbox::ETC_UPPER, "/etc", sandbox::ETC_UPPER + "/kestrune", &entries);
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
    case OldTarget::Unreadable:
        return "unreadable";
    }
    return "?";
}

// The kinds that do not load, whose old bytes must therefore survive under the kept name.
bool is_kept(OldTarget old)
{
    return old == OldTarget::Malformed || old == OldTarget::Unreadable;
}

namespace {

// Unreadable starts from the same bytes as Stale. What sets it apart is the owner, the mode and
// the wrapper that make_rewrite() adds.
TargetState old_state(OldTarget old)
{
    switch (old) {
    case OldTarget::Stale:
    case OldTarget::Unreadable:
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
    made.old_target = old_state(old);
    if (old == OldTarget::Unreadable) {
        // Mode 0600 shuts out everyone but the owner, yet a root process with its capabilities
        // would read the file all the same. The foreign owner and the wrapper are both needed for
        // the load to fail.
        made.old_owner = kOtherUser;
        made.old_mode = 0600;
        made.wrapper = kWithoutCapabilities;
    }
    // Comes after the fields above, because restore() applies the owner and mode from them.
    restore(made);
    made.lines = command_log::lines_of(run_rewrite_command(made));
    made.new_target = files::read(sandbox::TARGET).value_or("");
    EXPECT_NE(made.old_target, made.new_target) << name_of(old) << ": the run must rewrite";
    // Runs again without restoring, on what the first run wrote. Anything logged beyond the
    // in-sync line means that the rewrite does not settle in one pass. The checks on the kept file
    // come afterwards, so they also cover this second run.
    EXPECT_PRED_FORMAT2(record_lists::same, command_log::lines_of(run_rewrite_command(made)),
                        std::vector<Line>{command_log::kInSync})
        << name_of(old) << ": the rewritten target must be in step";
    if (is_kept(old)) {
        EXPECT_TRUE(command_log::contains(made.lines, command_log::kKept))
            << name_of(old) << ": the run did not keep the target";
        EXPECT_EQ(files::read(kKeptTarget), made.old_target)
            << name_of(old) << ": the kept file is not the old target";
    } else {
        EXPECT_FALSE(files::exists(kKeptTarget))
            << name_of(old) << ": a target that loaded was kept";
    }
    return made;
}

// Whether one of the calls has that name, works on exactly those paths and
// returned result: "0", or "-1 EPERM" for a failure with EPERM, whatever
// strace prints after it.
bool made_call(const std::vector<syscalls::Call> &calls, const std::string &name,
               const std::vector<std::string> &paths, const std::string &result)
{
    // The paths must match in number and order, so a link from A to B is not taken for one from B
    // to A. The space added to the result ends the word: "-1 EPERM (Operation not permitted)"
    // matches "-1 EPERM", while a longer error name would not.
    return std::any_of(calls.begin(), calls.end(), [&](const syscalls::Call &call) {
        return call.name == name && call.paths == paths &&
               (call.result == result || call.result.rfind(result + " ", 0) == 0);
    });
}

std::vector<syscalls::Call> trace_rewrite(const Rewrite &rewrite)
{
    restore(rewrite);
    const syscalls::TracedRun traced =
        syscalls::run_traced(env.command.binary, {}, env.log_fd, rewrite.wrapper);
    EXPECT_TRUE(WIFEXITED(traced.run.wait_status) && WEXITSTATUS(traced.run.wait_status) == 0)
        << "the traced run failed: wait status " << traced.run.wait_status;
    EXPECT_PRED_FORMAT2(record_lists::same, command_log::lines_of(traced.run), rewrite.lines)
        << "tracing changed the run";
    EXPECT_EQ(files::read(sandbox::TARGET), rewrite.new_target) << "tracing changed the run";

    // A sweep over the keep of one kind tells nothing about the other's.
    const std::vector<syscalls::Call> &calls = traced.calls;
    // A malformed target is linked to a second name, which is then renamed over the kept one, so
    // the target's own name stays in place meanwhile. When the link is refused, the target itself
    // is moved, and its name is vacant until the new file arrives; judge_left() allows for that
    // gap.
    const std::vector<std::string> link = {sandbox::TARGET, kKeptLink};
    switch (rewrite.kind) {
    case OldTarget::Malformed:
        EXPECT_TRUE(made_call(calls, "link", link, "0") &&
                    made_call(calls, "rename", {kKeptLink, kKeptTarget}, "0"))
            << "the malformed target was not kept by a link renamed over " << kKeptTarget;
        break;
    case OldTarget::Unreadable:
        EXPECT_TRUE(made_call(calls, "link", link, "-1 EPERM") &&
                    made_call(calls, "rename", {sandbox::TARGET, kKeptTarget}, "0"))
            << "the unreadable target was not moved to " << kKeptTarget << " after a refused link";
        break;
    case OldTarget::Stale:
    case OldTarget::Absent:
        break;
    }
    return traced.calls;
}

} // namespace

const Rewrite &rewrite(OldTarget old)
{
    static std::map<OldTarget, Rewrite> made;
    auto found = made.find(old);
    // The lookup comes first because emplace() would evaluate make_rewrite(), and so run the
    // command, on every call. References into a std::map survive later insertions, so callers may
    // hold one while other kinds are added.
    if (found == made.end())
        found = made.emplace(old, make_rewrite(old)).first;
    return found->second;
}

const std::vector<syscalls::Call> &traced_calls(const Rewrite &rewrite)
{
    // Keyed by the kind alone: a Rewrite altered by hand would still get the trace first made for
    // its kind.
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

sandbox::Run run_rewrite_command(const Rewrite &rewrite)
{
    return run_command(kBootArgv, kIdentity, rewrite.wrapper);
}

syscalls::TracedRun run_killed_at(const Rewrite &rewrite, const syscalls::Call &point)
{
    return run_killed_at(point, rewrite.wrapper);
}

void restore(const Rewrite &rewrite)
{
    // The reset clears what earlier runs left, such as a kept file, before the master and the old
    // target are put in place.
    sandbox::reset();
    install_master(table_defaults(), table_overrides());
    install_target(rewrite.old_target);
    // An absent target has no file whose owner or mode could be set.
    if (rewrite.old_target) {
        EXPECT_EQ(chown(sandbox::TARGET.c_str(), rewrite.old_owner, rewrite.old_owner), 0);
        EXPECT_EQ(chmod(sandbox::TARGET.c_str(), rewrite.old_mode), 0);
    }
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
    if (!bytes)
        return TargetLeft::Absent;
    if (*bytes == rewrite.new_target)
        return TargetLeft::New;
    // Compares two optionals. The bytes are present here, so a rewrite that began without a target
    // can never yield Old. An empty file is likewise not Absent: it is Other unless one of the two
    // contents is itself empty.
    if (bytes == rewrite.old_target)
        return TargetLeft::Old;
    return TargetLeft::Other;
}

// Works on a map from names within the target's directory to bytes, and touches no file itself, so
// any source of such a map can be judged.
Left judge_left(const std::map<std::string, std::string> &files, const Rewrite &rewrite)
{
    const auto name_of_path = [](const std::string &path) {
        // Drops the directory and its slash: with a directory of 4 characters, the name starts at
        // index 5. The path must lie below the target's directory.
        return path.substr(sandbox::TARGET_DIR.size() + 1);
    };
    const auto at = [&](const std::string &path) -> std::optional<std::string> {
        const auto found = files.find(name_of_path(path));
        if (found == files.end())
            return std::nullopt;
        return found->second;
    };
    const auto size_of = [](const std::optional<std::string> &bytes) {
        return " (" + std::to_string(bytes ? bytes->size() : 0) + " bytes)";
    };

    Left left;
    const std::optional<std::string> target = at(sandbox::TARGET);
    const std::optional<std::string> kept = at(kKeptTarget);
    const std::optional<std::string> link = at(kKeptLink);
    left.target = target_left(target, rewrite);
    // The first test matters when there was no old target: two empty optionals compare equal, and
    // a missing kept file would count as the old one.
    left.old_at_kept = kept && kept == rewrite.old_target;
    const std::string target_is = "the target is " + testing::PrintToString(left.target);

    if (left.target == TargetLeft::Other)
        left.faults.push_back(target_is + size_of(target));
    if (is_kept(rewrite.kind)) {
        // The old bytes must exist at one of the two names. A target that is new or absent is
        // therefore fine once the kept file holds them, and a kept file not yet made is fine while
        // the target is still old.
        if (left.target != TargetLeft::Old && !left.old_at_kept)
            left.faults.push_back("the old target is lost: " + target_is + ", and " + kKeptTarget +
                                  (kept ? " holds something else" : " is missing"));
        if (kept && !left.old_at_kept)
            left.faults.push_back(kKeptTarget + " is not the old target" + size_of(kept));
        if (link && link != rewrite.old_target)
            left.faults.push_back(kKeptLink + " is not the old target" + size_of(link));
    } else {
        // Here nothing is kept, so a target that existed may not vanish even for a moment. Absence
        // is accepted only when the rewrite began with it.
        if (left.target == TargetLeft::Absent && rewrite.old_target)
            left.faults.push_back(target_is);
        if (kept)
            left.faults.push_back("a target that loaded was kept at " + kKeptTarget);
        if (link)
            left.faults.push_back("a target that loaded was linked at " + kKeptLink);
    }
    // Adds 1 if the link is there. For a kept kind, a link holding the old bytes is just the trace
    // of an interrupted keep: counted, but no fault.
    left.temporaries += link.has_value();

    for (const auto &file : files) {
        const std::string path = sandbox::TARGET_DIR + "/" + file.first;
        if (path == sandbox::TARGET || path == kKeptTarget || path == kKeptLink)
            continue;
        // A leftover temporary file of the save is only counted, whatever it holds, while any
        // other name is a fault.
        if (glib_reasons::is_temporary_of(path, sandbox::TARGET))
            left.temporaries++;
        else
            left.faults.push_back("unexpected file " + file.first);
    }
    return left;
}

Left judge_left(const Rewrite &rewrite)
{
    std::map<std::string, std::string> regular;
    std::vector<std::string> others;
    for (const std::string &name : files::list(sandbox::TARGET_DIR)) {
        const std::string path = sandbox::TARGET_DIR + "/" + name;
        struct stat st {};
        std::optional<std::string> bytes;
        // A link or directory in the target's place is not read. It reaches the judgement as an
        // absent target and is also reported below as an unexpected entry, so a stale rewrite gets
        // two faults for it.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes = files::read(path);
        if (bytes)
            regular[name] = *bytes;
        else
            others.push_back(name);
    }
    Left left = judge_left(regular, rewrite);
    for (const std::string &name : others)
        left.faults.push_back("unexpected entry " + name + ", not a readable regular file");
    return left;
}

} // namespace device
