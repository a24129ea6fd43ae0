#include "override_notes.h"

#include "key_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct NotesCase {
    const char *name;
    const char *layer;
    int num_channels;
    std::vector<std::string> notes;
};

void PrintTo(const NotesCase &row, std::ostream *os)
{
    *os << row.name;
}

// clang-format off
const NotesCase kCases[] = {
    {"keys_that_are_read", "[Common]\nNumChannels=2\n[Channel 2]\nFramesPerSecond=30\nZGdr=a\n", 2, {}},
    // The master holds more than video.conf wants: a key close to none is
    // another service's.
    {"other_keys_far_from_any", "[Common]\nTimezone=UTC\n[Channel 1]\nRotation=90\n", 2, {}},
    {"prefix", "[Channel 2]\nFramesPerSec=20\n", 2,
     {"note: Channel 2: FramesPerSec is not read; FramesPerSecond is"}},
    {"case", "[Common]\nnumchannels=3\n", 2,
     {"note: Common: numchannels is not read; NumChannels is"}},
    {"two_edits", "[Channel 1]\nCompresion=3\nPalete=yuv\n", 2,
     {"note: Channel 1: Compresion is not read; Compression is",
      "note: Channel 1: Palete is not read; Palette is"}},
    // Three edits away and no prefix: not close.
    {"three_edits", "[Channel 1]\nPalxxxte=yuv\n", 2, {}},
    // A prefix shorter than four characters is too short to tell.
    {"short_prefix", "[Channel 1]\nRcA=1\n", 2, {}},
    // A channel key in Common and a common key in a channel are not read
    // there: each group is compared with its own table.
    {"key_of_the_other_table", "[Common]\nFramesPerSecnd=1\n", 2, {}},
    {"group_case", "[channel 2]\nEnabled=true\n[COMMON]\nNumSources=1\n", 2,
     {"note: [channel 2] is not read; [Channel 2] is", "note: [COMMON] is not read; [Common] is"}},
    {"group_spaces", "[Channel  2]\nEnabled=true\n[ Common ]\n", 2,
     {"note: [Channel  2] is not read; [Channel 2] is", "note: [ Common ] is not read; [Common] is"}},
    {"group_far_from_any", "[Channels 2]\n[Channel 02]\n[Channel two]\n", 2, {}},
    {"channel_zero", "[Channel 0]\nEnabled=true\n", 2,
     {"note: [Channel 0] is not read; channels count from 1"}},
    {"channel_beyond_count", "[Channel 2]\n[Channel 3]\nFramesPerSec=1\n", 2,
     {"note: [Channel 3] is not read; NumChannels is 2",
      "note: Channel 3: FramesPerSec is not read; FramesPerSecond is"}},
    {"count_unknown", "[Channel 9]\n", -1, {}},
};
// clang-format on

class OverrideNotes : public testing::TestWithParam<NotesCase> {};

TEST_P(OverrideNotes, NameWhatIsMostLikelyATypo)
{
    const NotesCase &row = GetParam();
    g_autoptr(GKeyFile) layer = key_file_from_text(row.layer);
    g_autoptr(GPtrArray) notes = override_notes(layer, row.num_channels);
    std::vector<std::string> got;
    for (guint i = 0; i < notes->len; i++)
        got.emplace_back(static_cast<const char *>(notes->pdata[i]));
    EXPECT_EQ(got, row.notes);
}

INSTANTIATE_TEST_SUITE_P(Layers, OverrideNotes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NotesCase> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
