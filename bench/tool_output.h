#pragma once

// Reading what the measuring tools wrote for one run: callgrind's
// instruction count, and strace's system calls by kind and the entries the
// program created.

#include <map>
#include <optional>
#include <string>

// The instruction count of callgrind's output file ("summary:" or
// "totals:"), or nullopt when it has none.
std::optional<long long> callgrind_instructions(const std::string &path);

struct SystemCalls {
    std::map<std::string, long> by_kind;
    long total = -1;
    long files_created = -1;
};

// What strace -C -U name,calls -o path wrote, or nullopt when there is no
// summary in it.
std::optional<SystemCalls> read_strace(const std::string &path);
