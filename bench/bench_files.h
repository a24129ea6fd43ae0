#pragma once

// What kvs-bench-gen writes into the directory of one size and kvs-bench reads
// from it.
namespace bench_files {

// The two master layers, the target as the command writes it from them, and
// that target with one value of the middle channel changed.
inline constexpr char kDefaults[] = "defaults.conf";
inline constexpr char kOverrides[] = "overrides.conf";
inline constexpr char kInSync[] = "in-sync.conf";
inline constexpr char kChanged[] = "changed.conf";

// The changed value: a value that no channel has by default, so that the
// run logs exactly one update.
inline constexpr char kChangedKey[] = "FramesPerSecond";
inline constexpr char kChangedValue[] = "12";

} // namespace bench_files
