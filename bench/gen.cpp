// kvs-bench-gen: writes the files of one benchmark size into a directory.
//
//   kvs-bench-gen CHANNELS DIR
//
// DIR/defaults.conf and DIR/overrides.conf are the two master layers of a
// device with CHANNELS video channels: short values (numbers, true/false,
// short words such as "high" or "1920x1080"), every channel a group of its own,
// a few keys and groups the command does not copy, and local overrides for a
// share of the channels. DIR/in-sync.conf is the target exactly as the
// command writes it from that master, and DIR/changed.conf the same with one
// value of the middle channel different.
//
// The names and values are spelled out here rather than taken from the
// command's tables, so that the benchmark's check of the written file catches
// a table that went wrong.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Setting {
    const char *master_key;
    const char *target_key;
};

const Setting kCommon[] = {
    {"NumChannels", "num-channels"},
    {"NumSources", "num-sources"},
    {"SignedVideoSupported", "signed-video-supported"},
};

const Setting kChannel[] = {
    {"ColorEnabled", "color-enabled"},
    {"Compression", "compression"},
    {"Duration", "duration"},
    {"Enabled", "enabled"},
    {"FrameSkipMode", "frame-skip-mode"},
    {"FramesPerSecond", "frames-per-second"},
    {"H264PsEnabled", "h264-ps-enabled"},
    {"H264Profile", "h264-profile"},
    {"H265PsEnabled", "h265-ps-enabled"},
    {"LayersEnabled", "layers-enabled"},
    {"MirrorEnabled", "mirror-enabled"},
    {"MpegPcount", "mpeg-pcount"},
    {"NumFrames", "num-frames"},
    {"Palette", "palette"},
    {"RcAbrMaxBitrate", "rc-abr-max-bitrate"},
    {"RcAbrRetentionTime", "rc-abr-retention-time"},
    {"RcAbrTargetBitrate", "rc-abr-target-bitrate"},
    {"RcMaxBitrate", "rc-max-bitrate"},
    {"RcMode", "rc-mode"},
    {"RcPriority", "rc-priority"},
    {"Resolution", "resolution"},
    {"SignedVideoEnabled", "signed-video-enabled"},
    {"Source", "source"},
    {"SquarePixelEnabled", "square-pixel-enabled"},
    {"UserDataEnabled", "user-data-enabled"},
    {"UserDataInterval", "user-data-interval"},
    {"ZProfile", "z-profile"},
    {"ZProfileLevel", "z-profile-level"},
    {"ZChromaQPMode", "z-chroma-qp-mode"},
    {"ZFpsMode", "z-fps-mode"},
    {"ZGdr", "z-gdr"},
    {"ZGopMode", "z-gop-mode"},
    {"ZMaxGopLength", "z-max-gop-length"},
    {"ZMinFps", "z-min-fps"},
    {"ZStrength", "z-strength"},
};
constexpr std::size_t kChannelKeys = sizeof kChannel / sizeof kChannel[0];

// The shipped default of every channel setting for channel c (from 1), in
// the order of kChannel. Channels differ a little, as the sensors of one
// device do.
std::vector<std::string> channel_defaults(int c)
{
    static const char *const resolutions[] = {"1920x1080", "1280x720", "640x360"};
    static const char *const profiles[] = {"high", "main", "baseline"};
    const bool odd = c % 2 == 1;
    return {
        "true",                                  // ColorEnabled
        std::to_string(30 + c % 3 * 10),         // Compression
        "0",                                     // Duration
        "true",                                  // Enabled
        "drop",                                  // FrameSkipMode
        odd ? "25" : "15",                       // FramesPerSecond
        "false",                                 // H264PsEnabled
        profiles[c % 3],                         // H264Profile
        "false",                                 // H265PsEnabled
        odd ? "true" : "false",                  // LayersEnabled
        "false",                                 // MirrorEnabled
        "32",                                    // MpegPcount
        "0",                                     // NumFrames
        "YUV420",                                // Palette
        odd ? "8000" : "2000",                   // RcAbrMaxBitrate
        "3600",                                  // RcAbrRetentionTime
        odd ? "4000" : "1000",                   // RcAbrTargetBitrate
        odd ? "6000" : "1500",                   // RcMaxBitrate
        odd ? "vbr" : "cbr",                     // RcMode
        odd ? "framerate" : "quality",           // RcPriority
        resolutions[c % 3],                      // Resolution
        "false",                                 // SignedVideoEnabled
        "sensor" + std::to_string((c - 1) % 4),  // Source
        c % 3 == 0 ? "true" : "false",           // SquarePixelEnabled
        "false",                                 // UserDataEnabled
        "1",                                     // UserDataInterval
        "classic",                               // ZProfile
        odd ? "2" : "1",                         // ZProfileLevel
        "off",                                   // ZChromaQPMode
        "fixed",                                 // ZFpsMode
        "off",                                   // ZGdr
        odd ? "dynamic" : "fixed",               // ZGopMode
        odd ? "300" : "60",                      // ZMaxGopLength
        odd ? "15" : "5",                        // ZMinFps
        odd ? "medium" : "low",                  // ZStrength
    };
}

// The local overrides of channel c: every eighth channel runs faster with a
// higher bit rate, and the second one is mirrored at a lower resolution.
std::vector<std::pair<std::size_t, std::string>> channel_overrides(int c)
{
    std::vector<std::pair<std::size_t, std::string>> out;
    if (c % 8 == 1) {
        out.push_back({5, "30"});     // FramesPerSecond
        out.push_back({17, "10000"}); // RcMaxBitrate
        out.push_back({34, "high"});  // ZStrength
    }
    if (c == 2) {
        out.push_back({20, "1280x720"}); // Resolution
        out.push_back({10, "true"});     // MirrorEnabled
    }
    return out;
}

struct Files {
    std::string defaults, overrides, in_sync, changed;
};

Files generate(int channels)
{
    const std::vector<std::string> common = {std::to_string(channels), "2", "true"};
    Files f;

    f.defaults = "# ortavel master configuration: shipped defaults.\n"
                 "# Local changes belong in /etc/ortavel/ortavel.conf, which is read after\n"
                 "# this file: a key given there wins over the same key here.\n\n"
                 "[Common]\n";
    for (std::size_t k = 0; k < 3; k++)
        f.defaults += std::string(kCommon[k].master_key) + "=" + common[k] + "\n";
    f.defaults += "DeviceName=kestrune-cam\n\n[Network]\nHttpPort=80\nRtspPort=554\n";

    f.overrides = "# ortavel master configuration: this device's overrides.\n";
    f.in_sync = "[Common]\n";
    for (std::size_t k = 0; k < 3; k++)
        f.in_sync += std::string(kCommon[k].target_key) + "=" + common[k] + "\n";

    const int middle = (channels + 1) / 2; // the channel whose value changes
    for (int c = 1; c <= channels; c++) {
        std::vector<std::string> values = channel_defaults(c);
        const std::string number = std::to_string(c);
        f.defaults += "\n[Channel " + number + "]\n";
        for (std::size_t k = 0; k < kChannelKeys; k++)
            f.defaults += std::string(kChannel[k].master_key) + "=" + values[k] + "\n";
        f.defaults += "Overlay=date\n";

        const auto overrides = channel_overrides(c);
        if (!overrides.empty()) {
            f.overrides += "\n[Channel " + number + "]\n";
            for (const auto &[k, value] : overrides) {
                f.overrides += std::string(kChannel[k].master_key) + "=" + value + "\n";
                values[k] = value;
            }
        }

        std::string group = "\n[VideoChannel " + std::to_string(c - 1) + "]\n";
        std::string changed_group = group;
        for (std::size_t k = 0; k < kChannelKeys; k++) {
            const std::string line = std::string(kChannel[k].target_key) + "=";
            group += line + values[k] + "\n";
            // FramesPerSecond: a value that no channel has by default.
            changed_group += line + (k == 5 ? "12" : values[k]) + "\n";
        }
        f.changed += c == middle ? changed_group : group;
        f.in_sync += group;
    }
    f.changed = f.in_sync.substr(0, f.in_sync.find("\n[VideoChannel")) + f.changed;
    return f;
}

bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *out = std::fopen(path.c_str(), "w");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long channels = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 3 || *end != '\0' || channels < 1 || channels > 100000) {
        std::fprintf(stderr, "usage: kvs-bench-gen CHANNELS DIR\n");
        return 2;
    }
    const Files files = generate(static_cast<int>(channels));
    const std::string dir = argv[2];
    return write_file(dir + "/defaults.conf", files.defaults) &&
                   write_file(dir + "/overrides.conf", files.overrides) &&
                   write_file(dir + "/in-sync.conf", files.in_sync) &&
                   write_file(dir + "/changed.conf", files.changed)
               ? 0
               : 1;
}
