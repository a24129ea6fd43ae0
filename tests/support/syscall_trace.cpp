/*
 * Runs a command under strace and turns the trace into Call records, so that a later run can be
 * killed or made to fail at a chosen call. run_traced passes the trace to parse_trace, which has
 * parse_line read each line and then numbers the calls by name. kill_at and fail_at turn a
 * numbered call into an option for the next run, and the landed checks compare that run with the
 * point. Runs share one trace file, so they must not overlap where they see the same /dev/shm.
 */
#include "syscall_trace.h"

#include "files.h"
#include "glib_reasons.h"

#include <glib.h>

#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace syscalls {
namespace {

const char kTraceFile[] = "/dev/shm/kvs-strace.trace";

// Calls whose quoted arguments are data (file contents, log datagrams,
// random bytes), not file names.
const std::set<std::string> kDataCalls = {
    "read",     "pread64",  "readv",   "preadv",   "preadv2",   "write",
    "pwrite64", "writev",   "pwritev", "pwritev2", "sendto",    "sendmsg",
    "send",     "recvfrom", "recvmsg", "recv",     "getrandom",
};

// Reads a quoted string starting at line[pos] == '"'; returns the position
// after the closing quote. strace escapes quotes and backslashes inside.
std::size_t skip_quoted(const std::string &line, std::size_t pos, std::string *out)
{
    std::size_t i = pos + 1;
    while (i < line.size() && line[i] != '"') {
        // An escaped pair is copied whole, backslash included, so an escaped quote does not end
        // the string: "/a\"b" yields /a\"b. An unclosed string ends with the line.
        if (line[i] == '\\' && i + 1 < line.size()) {
            out->push_back(line[i]);
            i++;
        }
        out->push_back(line[i]);
        i++;
    }
    return i < line.size() ? i + 1 : i;
}

// For openat(AT_FDCWD</root>, "/etc/x", O_RDONLY) = 3</etc/x> this gives the name openat, the
// paths /root and /etc/x, and the result 3</etc/x>. The occurrence is left to parse_trace.
bool parse_line(const std::string &line, Call *call)
{
    const std::size_t open = line.find('(');
    if (open == std::string::npos || open == 0)
        return false;
    for (std::size_t i = 0; i < open; i++)
        if (!(g_ascii_isalnum(line[i]) || line[i] == '_'))
            return false; // "+++ exited ...", "--- SIGCHLD ...", "strace: ..."
    call->name = line.substr(0, open);
    call->line = line;
    // Data calls lose only their quoted text; the file behind a descriptor still counts:
    // write(3</tmp/a>, "/b", 2) yields /tmp/a alone.
    const bool data_call = kDataCalls.count(call->name) > 0;

    // Only the arguments count: a call killed on entry has no result to show.
    int depth = 1;
    std::size_t i = open + 1;
    while (i < line.size() && depth > 0) {
        if (line[i] == '(' || line[i] == ')') {
            depth += line[i] == '(' ? 1 : -1;
            i++;
        } else if (line[i] == '"') {
            std::string text;
            i = skip_quoted(line, i, &text);
            if (!data_call && !text.empty() && text[0] == '/')
                call->paths.push_back(text);
        } else if (line[i] == '<' && i + 1 < line.size() && line[i + 1] == '/') {
            // -y shows the file behind a descriptor as N</path>.
            const std::size_t close = line.find('>', i);
            if (close == std::string::npos)
                break;
            call->paths.push_back(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            i++;
        }
    }
    // strace pads the result into a column: "close(3)     = ?".
    if (const std::size_t equals = line.find(" = ", i); equals != std::string::npos)
        call->result = line.substr(equals + 3);
    // An exact match: an interrupted call printed as "? ERESTARTSYS ..." is not unfinished, but
    // exit_group, which never returns, is.
    call->unfinished = call->result == "?";
    call->injected = line.find("(INJECTED)") != std::string::npos;
    return true;
}

std::vector<std::string> masked_paths(const Call &call, const std::string &temporary_of)
{
    std::vector<std::string> paths;
    for (const std::string &path : call.paths)
        paths.push_back(glib_reasons::mask_temporary(path, temporary_of));
    return paths;
}

std::string inject(const Call &point, const std::string &action)
{
    // The third openat with signal=KILL gives inject=openat:signal=KILL:when=3.
    return "inject=" + point.name + ":" + action + ":when=" + std::to_string(point.occurrence);
}

// The call of the traced run at the point's place: its occurrence-th call of
// that name, or nullptr.
const Call *call_at(const TracedRun &traced, const Call &point)
{
    for (const Call &call : traced.calls)
        if (call.name == point.name && call.occurrence == point.occurrence)
            return &call;
    return nullptr;
}

} // namespace

std::vector<Call> parse_trace(const std::string &text)
{
    std::vector<Call> calls;
    std::map<std::string, unsigned> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        Call call;
        if (!parse_line(line, &call))
            continue;
        // Numbered over the whole trace, before calls_touching filters it, because strace's when=N
        // counts calls of that name whatever files they work on.
        call.occurrence = ++seen[call.name];
        calls.push_back(std::move(call));
    }
    return calls;
}

bool touches(const Call &call, const std::string &dir)
{
    // The added slash keeps siblings out: for /etc/app, /etc/app/x matches and /etc/application
    // does not. dir must come without a trailing slash.
    for (const std::string &path : call.paths)
        if (path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0)
            return true;
    return false;
}

std::vector<Call> calls_touching(const std::vector<Call> &calls, const std::string &dir)
{
    std::vector<Call> out;
    for (const Call &call : calls)
        if (touches(call, dir))
            out.push_back(call);
    return out;
}

std::string kill_at(const Call &point)
{
    return inject(point, "signal=KILL");
}

std::string fail_at(const Call &point, const std::string &errno_name)
{
    return inject(point, "error=" + errno_name);
}

bool same_call(const Call &a, const Call &b, const std::string &temporary_of)
{
    return a.name == b.name && a.occurrence == b.occurrence &&
           masked_paths(a, temporary_of) == masked_paths(b, temporary_of);
}

TracedRun run_traced(const std::string &binary, const std::vector<std::string> &options, int log_fd,
                     const std::vector<std::string> &wrapper)
{
    // Without this, a strace that fails to start would leave the previous trace to be read as this
    // run's. With no file, calls stays empty and both landed checks return false.
    unlink(kTraceFile);
    std::vector<std::string> argv = {"strace", "-o", kTraceFile, "-y", "-s", "32"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(binary);

    TracedRun traced;
    traced.run = sandbox::run({"strace", wrapper}, argv, log_fd);
    traced.calls = parse_trace(files::read(kTraceFile).value_or(""));
    return traced;
}

bool landed_kill(const TracedRun &traced, const Call &point, const std::string &temporary_of)
{
    // back() needs a non-empty list. Comparing with point keeps an undisturbed run, whose closing
    // exit_group is unfinished too, from passing for a kill at another call.
    return !traced.calls.empty() && traced.calls.back().unfinished &&
           same_call(traced.calls.back(), point, temporary_of);
}

bool landed_fault(const TracedRun &traced, const Call &point, const std::string &temporary_of)
{
    // The process may go on after a failed call, so the call is looked up by its place, not taken
    // from the end.
    const Call *call = call_at(traced, point);
    return call && call->injected && same_call(*call, point, temporary_of);
}

bool strace_available()
{
    g_autofree gchar *path = g_find_program_in_path("strace");
    return path != nullptr;
}

} // namespace syscalls
