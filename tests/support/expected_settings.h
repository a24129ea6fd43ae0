#pragma once

#include <glib-object.h>

#include <cstddef>

// The settings video.conf receives, written out by hand in
// expected_settings.tsv, apart from the command's own tables, so that a
// misspelt, retyped or reordered row on either side shows. Every kind of
// test, in every language, and the benchmark generator take their settings
// from that table; the build turns it into the two arrays below.
//
// The values are the table master's, those of a two-stream unit: the first
// for channel 1 (the main stream), the second for channel 2 (a substream),
// different wherever the type allows, so that a channel mix-up shows.
struct ExpectedSetting {
    const char *master_key;
    const char *target_key;
    GType type; // G_TYPE_INT, G_TYPE_STRING or G_TYPE_BOOLEAN
    const char *values[2];
};

// From the build (expected_settings.cmake), in the order the command
// compares them:
//   expected_common_settings: between master group "Common" and target group
//     "Common". NumChannels has no value: it is the channel count of each
//     fixture.
//   expected_channel_settings: between master group "Channel <i+1>" and
//     target group "VideoChannel <i>".
// Both are constexpr arrays: their sizes are known at compile time.
#include "expected_settings_table.h"

// The row with this master key, or nullptr.
const ExpectedSetting *find_expected_setting(const char *master_key);
