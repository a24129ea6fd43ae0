/*
 * Builds the starting states of the sandboxed device: master layers, target files and damaged
 * variants of them. The override text comes from the same table as the defaults, with the listed
 * values changed so the two layers can be told apart. Most functions only write files or build
 * text, but the first call of stale_target() also resets the device and runs the command, then
 * keeps the resulting bytes for later calls.
 */
#include "device_files.h"

#include "device_run.h"
#include "expected_settings.h"
#include "files.h"
#include "master_text.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>
#include <utility>
#include <vector>

namespace device {

// ASSERT_TRUE returns from this function only, so install_master() still writes its second layer
// after a failed first one.
void install_file(const std::string &path, const std::string &bytes)
{
    std::string why;
    ASSERT_TRUE(files::write(path, bytes, &why)) << why;
}

void install_master(const std::string &defaults, const std::string &overrides)
{
    install_file(sandbox::DEFAULTS, defaults);
    install_file(sandbox::OVERRIDES, overrides);
}

void install_target(const TargetState &target)
{
    // The result of unlink is ignored, so a target that is already absent is fine.
    if (target)
        install_file(sandbox::TARGET, *target);
    else
        unlink(sandbox::TARGET.c_str());
}

namespace {

// A value of the setting's type that differs from its table value for the
// channel at index: what a device's overrides put there.
std::string other_value(const ExpectedSetting &setting, int index)
{
    const std::string value = master_text::table_value(setting, index);
    if (setting.type == G_TYPE_BOOLEAN)
        return value == "true" ? "false" : "true";
    // An integer moves up by one, so "25" becomes "26".
    if (setting.type == G_TYPE_INT)
        return std::to_string(std::stoll(value) + 1);
    return value + "-local";
}

// The settings the table overrides change, by channel index.
const std::vector<std::pair<int, const char *>> kOverridden = {
    {0, "FramesPerSecond"}, {0, "RcMaxBitrate"},  {0, "ZStrength"},
    {1, "Resolution"},      {1, "MirrorEnabled"},
};

} // namespace

std::string table_defaults()
{
    return master_text::table_defaults().text();
}

std::string table_overrides()
{
    std::string text = "# ortavel master configuration: this device's overrides.\n";
    int group = -1;
    // Entries of one channel must stay together in the table: a header is written whenever the
    // index changes, so index 0 opens [Channel 1] and index 1 opens [Channel 2].
    for (const auto &[index, key] : kOverridden) {
        if (index != group)
            text += "\n[Channel " + std::to_string(index + 1) + "]\n";
        group = index;
        const ExpectedSetting *setting = find_expected_setting(key);
        EXPECT_NE(setting, nullptr) << "no expected setting " << key;
        if (setting)
            text += std::string(key) + "=" + other_value(*setting, index) + "\n";
    }
    return text;
}

const std::string &stale_target()
{
    static const std::string stale = [] {
        sandbox::reset();
        install_master(table_defaults(), "");
        run_command();
        const std::optional<std::string> bytes = files::read(sandbox::TARGET);
        EXPECT_TRUE(bytes) << "the run from the defaults alone wrote no target";
        // Wipes whatever the caller had installed too, so a state must be set up after the first
        // call, not before it.
        sandbox::reset();
        return bytes.value_or("");
    }();
    return stale;
}

std::string malformed(const std::string &target)
{
    std::string text = target;
    const std::size_t second_channel = text.find("[VideoChannel 1]");
    EXPECT_NE(second_channel, std::string::npos);
    // Without a second channel the line goes at the end, as insert() would throw on npos.
    text.insert(second_channel == std::string::npos ? text.size() : second_channel,
                "this line is not a key file line\n");
    return text;
}

std::string garbage(std::size_t size, unsigned seed, bool with_nul)
{
    std::mt19937 random(seed);
    // Starting the range at 1 keeps NUL bytes out.
    std::uniform_int_distribution<int> byte(with_nul ? 0 : 1, 255);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(byte(random));
    return bytes;
}

} // namespace device
