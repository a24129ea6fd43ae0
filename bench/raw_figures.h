#pragma once

// The raw figures of a benchmark run, written in one place as JSON, which
// bench/report.py turns into the tables of the results and judges against
// the targets.

#include "tool_output.h"

#include <string>
#include <vector>

// What was measured of one program at one size in one state.
struct Figures {
    std::vector<long long> wall_ns;
    std::vector<long> rss_kb;
    long long instructions = -1;
    SystemCalls syscalls;
};

struct RawFigures {
    int runs = 0;                      // timed runs of each program
    std::vector<int> sizes;            // channel counts
    std::vector<std::string> states;   // their names, as in each entry
    std::vector<std::string> programs; // their names, as in each entry
    std::vector<std::string> needed;   // the command's NEEDED entries

    struct Entry {
        int channels;
        std::string state, program;
        Figures figures;
    };
    std::vector<Entry> entries;
};

// Writes the figures to path; false with the reason in *why on failure.
bool write_raw_figures(const std::string &path, const RawFigures &raw, std::string *why);
