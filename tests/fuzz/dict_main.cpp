// sync_fuzz_dict WORDS OUT: writes the fuzzer's dictionary to OUT, the words
// of the file format in WORDS followed by the name of every setting in both
// files, as the start of a key line ("FramesPerSecond=", "frames-per-second=").
// The names come from the table of expected settings, so a new setting reaches
// the fuzzer without another list to keep.

#include "expected_settings.h"

#include <glib.h>

#include <cstdio>
#include <string>

namespace {

void add_names(std::string *text, const ExpectedSetting &setting)
{
    for (const char *name : {setting.master_key, setting.target_key})
        *text += std::string("\"") + name + "=\"\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sync_fuzz_dict WORDS OUT\n");
        return 2;
    }
    g_autofree gchar *words = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(argv[1], &words, nullptr, &error)) {
        std::fprintf(stderr, "sync_fuzz_dict: %s\n", error->message);
        return 1;
    }
    std::string text = words;
    for (const ExpectedSetting &setting : expected_common_settings)
        add_names(&text, setting);
    for (const ExpectedSetting &setting : expected_channel_settings)
        add_names(&text, setting);
    if (!g_file_set_contents(argv[2], text.data(), static_cast<gssize>(text.size()), &error)) {
        std::fprintf(stderr, "sync_fuzz_dict: %s\n", error->message);
        return 1;
    }
    return 0;
}
