#pragma once

// The files of the sandboxed device that the tests of the installed command
// start from: the master layers (the table master's among them) and the
// target.

#include <cstddef>
#include <optional>
#include <string>

namespace device {

// Writes a file of the device; a failure fails the test.
void install_file(const std::string &path, const std::string &bytes);

void install_master(const std::string &defaults, const std::string &overrides);

// The target as a state to restore: absent, or the given bytes.
using TargetState = std::optional<std::string>;
void install_target(const TargetState &target);

// The table master of a two-channel device, from the channel values of the
// expected settings: the shipped defaults (master_text::table_defaults()),
// and overrides that change a few values of each channel.
std::string table_defaults();
std::string table_overrides();

// The file a run makes from the table defaults alone: what a device held
// before its overrides were last changed, so it differs from the full master
// in the overridden values.
const std::string &stale_target();

// The stale target with a line that does not parse in its middle.
std::string malformed(const std::string &target);

// Pseudo-random bytes from a fixed seed, so a failing case can be rerun.
std::string garbage(std::size_t size, unsigned seed, bool with_nul);

} // namespace device
