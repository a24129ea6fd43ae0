#include "expected_settings.h"

#include <cstring>

// clang-format off
const ExpectedSetting expected_common_settings[3] = {
    { "NumChannels",          "num-channels",           G_TYPE_INT,     { nullptr, nullptr } },
    { "NumSources",           "num-sources",            G_TYPE_INT,     { "2",     "2"     } },
    { "SignedVideoSupported", "signed-video-supported", G_TYPE_BOOLEAN, { "true",  "true"  } },
};

const ExpectedSetting expected_channel_settings[35] = {
    { "ColorEnabled",       "color-enabled",         G_TYPE_BOOLEAN, { "true",      "false"   } },
    { "Compression",        "compression",           G_TYPE_INT,     { "30",        "40"      } },
    { "Duration",           "duration",              G_TYPE_INT,     { "0",         "3600"    } },
    { "Enabled",            "enabled",               G_TYPE_BOOLEAN, { "true",      "true"    } },
    { "FrameSkipMode",      "frame-skip-mode",       G_TYPE_STRING,  { "drop",      "empty"   } },
    { "FramesPerSecond",    "frames-per-second",     G_TYPE_INT,     { "30",        "25"      } },
    { "H264PsEnabled",      "h264-ps-enabled",       G_TYPE_BOOLEAN, { "false",     "true"    } },
    { "H264Profile",        "h264-profile",          G_TYPE_STRING,  { "high",      "main"    } },
    { "H265PsEnabled",      "h265-ps-enabled",       G_TYPE_BOOLEAN, { "true",      "false"   } },
    { "LayersEnabled",      "layers-enabled",        G_TYPE_BOOLEAN, { "false",     "true"    } },
    { "MirrorEnabled",      "mirror-enabled",        G_TYPE_BOOLEAN, { "false",     "true"    } },
    { "MpegPcount",         "mpeg-pcount",           G_TYPE_INT,     { "32",        "16"      } },
    { "NumFrames",          "num-frames",            G_TYPE_INT,     { "0",         "100"     } },
    { "Palette",            "palette",               G_TYPE_STRING,  { "yuv420p",   "y8"      } },
    { "RcAbrMaxBitrate",    "rc-abr-max-bitrate",    G_TYPE_INT,     { "8000",      "2000"    } },
    { "RcAbrRetentionTime", "rc-abr-retention-time", G_TYPE_INT,     { "86400",     "43200"   } },
    { "RcAbrTargetBitrate", "rc-abr-target-bitrate", G_TYPE_INT,     { "4000",      "1000"    } },
    { "RcMaxBitrate",       "rc-max-bitrate",        G_TYPE_INT,     { "6000",      "1500"    } },
    { "RcMode",             "rc-mode",               G_TYPE_STRING,  { "vbr",       "cbr"     } },
    { "RcPriority",         "rc-priority",           G_TYPE_STRING,  { "framerate", "quality" } },
    { "Resolution",         "resolution",            G_TYPE_STRING,  { "1920x1080", "640x360" } },
    { "SignedVideoEnabled", "signed-video-enabled",  G_TYPE_BOOLEAN, { "false",     "true"    } },
    { "Source",             "source",                G_TYPE_STRING,  { "sensor0",   "sensor1" } },
    { "SquarePixelEnabled", "square-pixel-enabled",  G_TYPE_BOOLEAN, { "true",      "false"   } },
    { "UserDataEnabled",    "user-data-enabled",     G_TYPE_BOOLEAN, { "false",     "true"    } },
    { "UserDataInterval",   "user-data-interval",    G_TYPE_INT,     { "1",         "30"      } },
    { "ZProfile",           "z-profile",             G_TYPE_STRING,  { "classic",   "storage" } },
    { "ZProfileLevel",      "z-profile-level",       G_TYPE_INT,     { "3",         "5"       } },
    { "ZChromaQPMode",      "z-chroma-qp-mode",      G_TYPE_STRING,  { "off",       "dynamic" } },
    { "ZFpsMode",           "z-fps-mode",            G_TYPE_STRING,  { "fixed",     "dynamic" } },
    { "ZGdr",               "z-gdr",                 G_TYPE_STRING,  { "off",       "on"      } },
    { "ZGopMode",           "z-gop-mode",            G_TYPE_STRING,  { "fixed",     "dynamic" } },
    { "ZMaxGopLength",      "z-max-gop-length",      G_TYPE_INT,     { "300",       "1200"    } },
    { "ZMinFps",            "z-min-fps",             G_TYPE_STRING,  { "15",        "5"       } },
    { "ZStrength",          "z-strength",            G_TYPE_STRING,  { "10",        "30"      } },
};
// clang-format on

const ExpectedSetting *find_expected_setting(const char *master_key)
{
    for (const ExpectedSetting &row : expected_common_settings)
        if (std::strcmp(row.master_key, master_key) == 0)
            return &row;
    for (const ExpectedSetting &row : expected_channel_settings)
        if (std::strcmp(row.master_key, master_key) == 0)
            return &row;
    return nullptr;
}
