#pragma once

// The table master: master configurations made from the channel values of
// the expected settings, for every kind of test and the benchmark: the text
// of a master layer (or of the two layers as they merge), and video.conf as a
// run writes it from nothing from that master. Free of any test framework.

#include "expected_settings.h"

#include <functional>
#include <string>

namespace master_text {

// The table's channel value of a setting for the channel at index (from 0):
// the first value (a main stream) for even indexes, the second (a substream)
// for odd ones. nullptr for NumChannels, which has none.
const char *table_value(const ExpectedSetting &setting, int index);

struct Master {
    // The channel groups: [Channel 1] to [Channel <channels>].
    int channels = 2;
    // NumChannels as written; empty: the number of channel groups.
    std::string num_channels;
    // The value of a channel setting for the channel at index; by default
    // its table value.
    std::function<std::string(const ExpectedSetting &, int index)> channel_value;
    // Text before [Common] (comments), after the common settings (keys and
    // groups that are not copied), and after each channel's settings.
    std::string head;
    std::string common_tail;
    std::string channel_tail;

    // The value of a setting: a common one (index -1) or one of the channel
    // at index.
    std::string value(const ExpectedSetting &setting, int index) const;

    // The master: [Common] with every common setting, then the channel
    // groups with every channel setting, in table order.
    std::string text() const;

    // video.conf as a run writes it from nothing from this master: [Common]
    // and [VideoChannel 0] to [VideoChannel <channels - 1>], each with its
    // settings in table order under their target keys.
    std::string target_text() const;

    // The [VideoChannel <index>] group of target_text().
    std::string target_channel_text(int index) const;
};

// The shipped defaults of a two-channel device: comments, and besides the
// settings, a key and a group that are not copied, since the master holds
// more than video.conf wants.
Master table_defaults();

} // namespace master_text
