#pragma once

// The figures a suite reports: "name: value" lines appended to the file the
// test runner names ($KVS_FIGURES), which it prints at the end of a run.
// Free of any test framework.

#include <string>

namespace figures {

// Adds value to the figure called name (a new figure starts at 0), kept in
// the order first added until append() writes them.
void add(const std::string &name, long long value);

// Appends every figure added so far to the file at path, one line each.
// Nothing to do (true) when there is no path or no figure; false with the
// reason in *why when the file cannot be written.
bool append(const std::string &path, std::string *why);

} // namespace figures
