// The sample master layers of samples/ (the demo, the boot and memcheck
// suites install them) must give every setting a value the command can read
// as its type, for the common group and for every channel they declare:
// otherwise a run from them logs "Failed to sync" and leaves video.conf short
// of a setting. A new setting shows here when the samples lack it.

#include "expected_settings.h"
#include "log_capture.h"
#include "master_conf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Whether the value at group/key reads as type, and GLib's reason when not.
testing::AssertionResult reads_as_type(GKeyFile *master, const char *group,
                                       const ExpectedSetting &setting)
{
    g_autoptr(GError) error = nullptr;
    if (setting.type == G_TYPE_INT) {
        g_key_file_get_integer(master, group, setting.master_key, &error);
    } else if (setting.type == G_TYPE_BOOLEAN) {
        g_key_file_get_boolean(master, group, setting.master_key, &error);
    } else {
        g_autofree gchar *value = g_key_file_get_string(master, group, setting.master_key, &error);
        if (value == nullptr && error == nullptr)
            return testing::AssertionFailure() << "no value";
    }
    if (error != nullptr)
        return testing::AssertionFailure() << error->message;
    return testing::AssertionSuccess();
}

TEST(SampleLayers, GiveEverySettingOfEveryChannelAReadableValue)
{
    LogCapture log;
    g_autoptr(GKeyFile) master =
        load_master_layers(KVS_SAMPLES_DIR "/defaults.conf", KVS_SAMPLES_DIR "/overrides.conf");
    ASSERT_NE(master, nullptr);
    EXPECT_TRUE(log.records().empty());

    g_autoptr(GError) error = nullptr;
    const gint channels = g_key_file_get_integer(master, "Common", "NumChannels", &error);
    ASSERT_EQ(error, nullptr) << error->message;
    EXPECT_GE(channels, 1);

    for (const ExpectedSetting &setting : expected_common_settings)
        EXPECT_TRUE(reads_as_type(master, "Common", setting)) << "Common / " << setting.master_key;
    for (gint i = 1; i <= channels; i++) {
        const std::string group = "Channel " + std::to_string(i);
        for (const ExpectedSetting &setting : expected_channel_settings)
            EXPECT_TRUE(reads_as_type(master, group.c_str(), setting))
                << group << " / " << setting.master_key;
    }
}

} // namespace
