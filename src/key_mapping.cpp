#include "key_mapping.h"

namespace {

// The table sizes are in their types; this catches a row left out, which
// aggregate initialisation would otherwise fill with nulls.
template <std::size_t N>
constexpr bool every_row_complete(const std::array<KeyMapping, N> &table)
{
    for (const KeyMapping &row : table)
        if (row.master_key == nullptr || row.target_key == nullptr)
            return false;
    return true;
}

// The comparison knows these three types only; any other is a programming
// error it aborts on.
template <std::size_t N>
constexpr bool every_type_known(const std::array<KeyMapping, N> &table)
{
    for (const KeyMapping &row : table)
        if (row.type != G_TYPE_INT && row.type != G_TYPE_STRING && row.type != G_TYPE_BOOLEAN)
            return false;
    return true;
}

constexpr bool same_text(const gchar *a, const gchar *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// The pass looks a target group up once and then takes every row's key to be
// missing from a group that was missing: two rows writing one key would
// break that.
template <std::size_t N>
constexpr bool target_keys_unique(const std::array<KeyMapping, N> &table)
{
    for (std::size_t i = 0; i < N; i++)
        for (std::size_t j = i + 1; j < N; j++)
            if (same_text(table[i].target_key, table[j].target_key))
                return false;
    return true;
}

} // namespace

// Row order is the order in which settings are compared, logged and, when new,
// appended to their group: keep it.
// clang-format off

constexpr std::array<KeyMapping, common_mapping_count> common_mappings = {{
    { "NumChannels",          "num-channels",           G_TYPE_INT     },
    { "NumSources",           "num-sources",            G_TYPE_INT     },
    { "SignedVideoSupported", "signed-video-supported", G_TYPE_BOOLEAN },
}};

constexpr std::array<KeyMapping, channel_mapping_count> channel_mappings = {{
    { "ColorEnabled",       "color-enabled",         G_TYPE_BOOLEAN },
    { "Compression",        "compression",           G_TYPE_INT     },
    { "Duration",           "duration",              G_TYPE_INT     },
    { "Enabled",            "enabled",               G_TYPE_BOOLEAN },
    { "FrameSkipMode",      "frame-skip-mode",       G_TYPE_STRING  },
    { "FramesPerSecond",    "frames-per-second",     G_TYPE_INT     },
    { "H264PsEnabled",      "h264-ps-enabled",       G_TYPE_BOOLEAN },
    { "H264Profile",        "h264-profile",          G_TYPE_STRING  },
    { "H265PsEnabled",      "h265-ps-enabled",       G_TYPE_BOOLEAN },
    { "LayersEnabled",      "layers-enabled",        G_TYPE_BOOLEAN },
    { "MirrorEnabled",      "mirror-enabled",        G_TYPE_BOOLEAN },
    { "MpegPcount",         "mpeg-pcount",           G_TYPE_INT     },
    { "NumFrames",          "num-frames",            G_TYPE_INT     },
    { "Palette",            "palette",               G_TYPE_STRING  },
    { "RcAbrMaxBitrate",    "rc-abr-max-bitrate",    G_TYPE_INT     },
    { "RcAbrRetentionTime", "rc-abr-retention-time", G_TYPE_INT     },
    { "RcAbrTargetBitrate", "rc-abr-target-bitrate", G_TYPE_INT     },
    { "RcMaxBitrate",       "rc-max-bitrate",        G_TYPE_INT     },
    { "RcMode",             "rc-mode",               G_TYPE_STRING  },
    { "RcPriority",         "rc-priority",           G_TYPE_STRING  },
    { "Resolution",         "resolution",            G_TYPE_STRING  },
    { "SignedVideoEnabled", "signed-video-enabled",  G_TYPE_BOOLEAN },
    { "Source",             "source",                G_TYPE_STRING  },
    { "SquarePixelEnabled", "square-pixel-enabled",  G_TYPE_BOOLEAN },
    { "UserDataEnabled",    "user-data-enabled",     G_TYPE_BOOLEAN },
    { "UserDataInterval",   "user-data-interval",    G_TYPE_INT     },
    { "ZProfile",           "z-profile",             G_TYPE_STRING  },
    { "ZProfileLevel",      "z-profile-level",       G_TYPE_INT     },
    { "ZChromaQPMode",      "z-chroma-qp-mode",      G_TYPE_STRING  },
    { "ZFpsMode",           "z-fps-mode",            G_TYPE_STRING  },
    { "ZGdr",               "z-gdr",                 G_TYPE_STRING  },
    { "ZGopMode",           "z-gop-mode",            G_TYPE_STRING  },
    { "ZMaxGopLength",      "z-max-gop-length",      G_TYPE_INT     },
    { "ZMinFps",            "z-min-fps",             G_TYPE_STRING  },
    { "ZStrength",          "z-strength",            G_TYPE_STRING  },
}};
// clang-format on

static_assert(every_row_complete(common_mappings));
static_assert(every_row_complete(channel_mappings));
static_assert(every_type_known(common_mappings));
static_assert(every_type_known(channel_mappings));
static_assert(target_keys_unique(common_mappings));
static_assert(target_keys_unique(channel_mappings));
