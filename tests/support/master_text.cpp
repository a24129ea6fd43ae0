/*
 * Builds a master configuration and the video.conf expected from it out of the same setting
 * tables. Both texts take their values from Master::value(), so a changed channel_value or
 * num_channels shows up in both, while head and the tails appear in the master only.
 */
#include "master_text.h"

namespace master_text {

const char *table_value(const ExpectedSetting &setting, int index)
{
    // Needs an index of 0 or more: -1 % 2 is -1, in front of the array. value() handles -1 before
    // coming here.
    return setting.values[index % 2];
}

std::string Master::value(const ExpectedSetting &setting, int index) const
{
    if (index < 0) {
        const char *common = table_value(setting, 0);
        if (common)
            return common;
        // With two channels this gives "2"; num_channels set to "7" gives "7", still with two
        // channel groups.
        return num_channels.empty() ? std::to_string(channels) : num_channels;
    }
    if (channel_value)
        return channel_value(setting, index);
    // Becomes a std::string, so the table value must not be null here.
    return table_value(setting, index);
}

std::string Master::text() const
{
    std::string text = head + "[Common]\n";
    for (const ExpectedSetting &s : expected_common_settings)
        text += std::string(s.master_key) + "=" + value(s, -1) + "\n";
    text += common_tail;
    for (int index = 0; index < channels; index++) {
        text += "\n[Channel " + std::to_string(index + 1) + "]\n";
        for (const ExpectedSetting &s : expected_channel_settings)
            text += std::string(s.master_key) + "=" + value(s, index) + "\n";
        text += channel_tail;
    }
    return text;
}

std::string Master::target_channel_text(int index) const
{
    std::string text = "[VideoChannel " + std::to_string(index) + "]\n";
    for (const ExpectedSetting &s : expected_channel_settings)
        text += std::string(s.target_key) + "=" + value(s, index) + "\n";
    return text;
}

std::string Master::target_text() const
{
    std::string text = "[Common]\n";
    for (const ExpectedSetting &s : expected_common_settings)
        text += std::string(s.target_key) + "=" + value(s, -1) + "\n";
    for (int index = 0; index < channels; index++)
        text += "\n" + target_channel_text(index);
    return text;
}

Master table_defaults()
{
    Master master;
    master.head = "# ortavel master configuration: shipped defaults.\n\n";
    master.common_tail = "DeviceName=kestrune-cam\n\n[Network]\nHttpPort=80\nRtspPort=554\n";
    return master;
}

} // namespace master_text
