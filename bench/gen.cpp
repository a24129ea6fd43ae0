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
// The settings, their names in both files and their order come from the
// hand-written table of expected settings, not from the command's tables, so
// that the benchmark's check of the written file catches a table that went
// wrong. The values are this generator's own, named by key.

#include "bench_files.h"
#include "expected_settings.h"
#include "files.h"
#include "master_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Values = std::map<std::string, std::string>; // master key -> value

// The shipped default of channel settings for channel c (from 1). Channels
// differ a little, as the sensors of one device do. A setting not named here
// takes the expected table's value for its channel.
Values channel_defaults(int c)
{
    static const char *const resolutions[] = {"1920x1080", "1280x720", "640x360"};
    static const char *const profiles[] = {"high", "main", "baseline"};
    const bool odd = c % 2 == 1;
    return {
        {"ColorEnabled", "true"},
        {"Compression", std::to_string(30 + c % 3 * 10)},
        {"Duration", "0"},
        {"Enabled", "true"},
        {"FrameSkipMode", "drop"},
        {"FramesPerSecond", odd ? "25" : "15"},
        {"H264PsEnabled", "false"},
        {"H264Profile", profiles[c % 3]},
        {"H265PsEnabled", "false"},
        {"LayersEnabled", odd ? "true" : "false"},
        {"MirrorEnabled", "false"},
        {"MpegPcount", "32"},
        {"NumFrames", "0"},
        {"Palette", "YUV420"},
        {"RcAbrMaxBitrate", odd ? "8000" : "2000"},
        {"RcAbrRetentionTime", "3600"},
        {"RcAbrTargetBitrate", odd ? "4000" : "1000"},
        {"RcMaxBitrate", odd ? "6000" : "1500"},
        {"RcMode", odd ? "vbr" : "cbr"},
        {"RcPriority", odd ? "framerate" : "quality"},
        {"Resolution", resolutions[c % 3]},
        {"SignedVideoEnabled", "false"},
        {"Source", "sensor" + std::to_string((c - 1) % 4)},
        {"SquarePixelEnabled", c % 3 == 0 ? "true" : "false"},
        {"UserDataEnabled", "false"},
        {"UserDataInterval", "1"},
        {"ZProfile", "classic"},
        {"ZProfileLevel", odd ? "2" : "1"},
        {"ZChromaQPMode", "off"},
        {"ZFpsMode", "fixed"},
        {"ZGdr", "off"},
        {"ZGopMode", odd ? "dynamic" : "fixed"},
        {"ZMaxGopLength", odd ? "300" : "60"},
        {"ZMinFps", odd ? "15" : "5"},
        {"ZStrength", odd ? "medium" : "low"},
    };
}

// The local overrides of channel c: every eighth channel runs faster with a
// higher bit rate, and the second one is mirrored at a lower resolution.
// Written in this order into the overrides layer.
std::vector<std::pair<std::string, std::string>> channel_overrides(int c)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (c % 8 == 1) {
        out.push_back({"FramesPerSecond", "30"});
        out.push_back({"RcMaxBitrate", "10000"});
        out.push_back({"ZStrength", "high"});
    }
    if (c == 2) {
        out.push_back({"Resolution", "1280x720"});
        out.push_back({"MirrorEnabled", "true"});
    }
    return out;
}

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "kvs-bench-gen: %s\n", why.c_str());
    std::exit(1);
}

bool is_channel_setting(const std::string &key)
{
    for (const ExpectedSetting &setting : expected_channel_settings)
        if (key == setting.master_key)
            return true;
    return false;
}

// Every key named above must be a channel setting: a misspelt one would only
// add a key the command does not copy, and the benchmark would measure less.
void check_keys(int channels)
{
    std::vector<std::string> keys = {bench_files::kChangedKey};
    for (int c = 1; c <= channels; c++) {
        for (const auto &[key, value] : channel_defaults(c))
            keys.push_back(key);
        for (const auto &[key, value] : channel_overrides(c))
            keys.push_back(key);
    }
    for (const std::string &key : keys)
        if (!is_channel_setting(key))
            die(key + " is not a channel setting");
}

struct Files {
    std::string defaults, overrides, in_sync, changed;
};

Files generate(int channels)
{
    // The shipped defaults: the table master's layout, with this
    // generator's values and a key of each channel that is not copied.
    master_text::Master defaults = master_text::table_defaults();
    defaults.channels = channels;
    defaults.head = "# ortavel master configuration: shipped defaults.\n"
                    "# Local changes belong in /etc/ortavel/ortavel.conf, which is read after\n"
                    "# this file: a key given there wins over the same key here.\n\n";
    defaults.channel_tail = "Overlay=date\n";
    // A setting without a value of its own above (a new one) gets its
    // channel value in the expected table.
    defaults.channel_value = [](const ExpectedSetting &setting, int index) {
        const Values values = channel_defaults(index + 1);
        const auto found = values.find(setting.master_key);
        return found != values.end() ? found->second : master_text::table_value(setting, index);
    };

    Files f;
    f.defaults = defaults.text();
    f.overrides = "# ortavel master configuration: this device's overrides.\n";
    for (int c = 1; c <= channels; c++) {
        const auto overrides = channel_overrides(c);
        if (overrides.empty())
            continue;
        f.overrides += "\n[Channel " + std::to_string(c) + "]\n";
        for (const auto &[key, value] : overrides)
            f.overrides += key + "=" + value + "\n";
    }

    // The target holds the defaults where no override is given.
    master_text::Master merged = defaults;
    merged.channel_value = [&defaults](const ExpectedSetting &setting, int index) {
        for (const auto &[key, value] : channel_overrides(index + 1))
            if (key == setting.master_key)
                return value;
        return defaults.channel_value(setting, index);
    };
    f.in_sync = merged.target_text();

    // The same with one value of the middle channel changed.
    master_text::Master changed = merged;
    const int middle = (channels + 1) / 2 - 1; // its index
    changed.channel_value = [&merged, middle](const ExpectedSetting &setting, int index) {
        if (index == middle && setting.master_key == std::string(bench_files::kChangedKey))
            return std::string(bench_files::kChangedValue);
        return merged.channel_value(setting, index);
    };
    f.changed = changed.target_text();
    return f;
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::string why;
    if (files::write(path, bytes, &why))
        return true;
    std::fprintf(stderr, "kvs-bench-gen: cannot write %s: %s\n", path.c_str(), why.c_str());
    return false;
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
    check_keys(static_cast<int>(channels));
    const Files files = generate(static_cast<int>(channels));
    const std::string dir = argv[2];
    return write_file(dir + "/" + bench_files::kDefaults, files.defaults) &&
                   write_file(dir + "/" + bench_files::kOverrides, files.overrides) &&
                   write_file(dir + "/" + bench_files::kInSync, files.in_sync) &&
                   write_file(dir + "/" + bench_files::kChanged, files.changed)
               ? 0
               : 1;
}
