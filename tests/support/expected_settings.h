#pragma once

#include <glib-object.h>

#include <cstddef>

// The settings video.conf receives, written out by hand, apart from the
// command's own tables, so that a misspelt, retyped or reordered row on
// either side shows. Every kind of test and the benchmark generator take
// their settings from here.
//
// The sample values are those of a two-stream unit: the first for channel 1
// (the main stream), the second for channel 2 (a substream), different
// wherever the type allows, so that a channel mix-up shows.
struct ExpectedSetting {
    const char *master_key;
    const char *target_key;
    GType type; // G_TYPE_INT, G_TYPE_STRING or G_TYPE_BOOLEAN
    const char *sample[2];
};

// Between master group "Common" and target group "Common", in the order the
// command compares them. NumChannels has no sample: it is the channel count
// of each fixture.
extern const ExpectedSetting expected_common_settings[3];

// Between master group "Channel <i+1>" and target group "VideoChannel <i>".
extern const ExpectedSetting expected_channel_settings[35];

// The row with this master key, or nullptr.
const ExpectedSetting *find_expected_setting(const char *master_key);
