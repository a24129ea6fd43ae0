#include "tool_output.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

std::optional<long long> callgrind_instructions(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::atoll(line.c_str() + line.find(':') + 1);
    return std::nullopt;
}

// strace -C -U name,calls output: the trace, one call a line, then the
// summary: a header, a ruler, "NAME CALLS" rows, a ruler and a "total" row.
// The trace gives the entries the program created: opens with O_CREAT that
// succeeded, and the calls that make a directory, a node or a link.
std::optional<SystemCalls> read_strace(const std::string &path)
{
    static const char *const creating[] = {"creat(", "mkdir(",  "mkdirat(", "mknod(",    "mknodat(",
                                           "link(",  "linkat(", "symlink(", "symlinkat("};
    std::ifstream in(path);
    std::string line;
    int rulers = 0;
    SystemCalls calls;
    calls.files_created = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of("- ") == std::string::npos) {
            rulers++;
            continue;
        }
        if (rulers == 0) {
            const bool failed = line.find(") = -1 ") != std::string::npos;
            bool creates = (line.rfind("open(", 0) == 0 || line.rfind("openat(", 0) == 0) &&
                           line.find("O_CREAT") != std::string::npos;
            for (const char *call : creating)
                creates = creates || line.rfind(call, 0) == 0;
            if (creates && !failed)
                calls.files_created++;
            continue;
        }
        std::istringstream words(line);
        std::string name;
        long count = -1;
        if (!(words >> name >> count))
            continue;
        if (rulers == 1)
            calls.by_kind[name] = count;
        else if (name == "total")
            calls.total = count;
    }
    if (rulers != 2 || calls.total < 0)
        return std::nullopt;
    return calls;
}
