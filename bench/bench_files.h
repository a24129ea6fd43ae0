#pragma once

// What kvs-bench-gen writes into the directory of one size and kvs-bench reads
// from it.
namespace bench_files {

// The two master layers, the target as the command writes it from them, and
// that target with one value of the middle channel changed.
inline constexpr char DEFAULTS[] = "defaults.conf";
inline constexpr char OVERRIDES[] = "overrides.conf";
inline constexpr char IN_SYNC[] = "in-sync.conf";
inline constexpr char CHANGED[] = "changed.conf";

// The changed value: a value that no channel has by default, so that the
// run logs exactly one update.
inline constexpr char CHANGED_KEY[] = "FramesPerSecond";
inline constexpr char CHANGED_VALUE[] = "12";

} // namespace bench_files
