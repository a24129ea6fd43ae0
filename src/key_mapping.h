#pragma once

#include <array>
#include <glib-object.h>

// One setting copied from the master configuration into video.conf. The two
// files name it differently; both names are spelled out, never derived.
struct KeyMapping {
    const gchar *master_key; // also the name every log message uses
    const gchar *target_key;
    GType type; // G_TYPE_INT, G_TYPE_STRING or G_TYPE_BOOLEAN
};

// How many rows each table has: its one home, which the definitions in
// key_mapping.cpp take their sizes from.
inline constexpr std::size_t common_mapping_count = 3;
inline constexpr std::size_t channel_mapping_count = 35;

// Between master group "Common" and target group "Common".
extern const std::array<KeyMapping, common_mapping_count> common_mappings;

// Between master group "Channel <i+1>" and target group "VideoChannel <i>",
// for each channel index i.
extern const std::array<KeyMapping, channel_mapping_count> channel_mappings;
