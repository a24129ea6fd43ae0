// The preview against the command: on each device state, what the preview
// prints must be what the installed command then logs on the same files,
// record for record, and --print the bytes the command leaves at the
// target; where the command's keep, save or flush fails, the preview (which
// tries none of them) agrees up to the record before the failure. The
// preview itself changes nothing on the device and sends nothing to syslog.

#include "command_log.h"
#include "descriptor.h"
#include "device_files.h"
#include "device_left.h"
#include "device_run.h"
#include "device_test.h"
#include "files.h"
#include "id_map.h"
#include "master_text.h"
#include "record_lists.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace command_log;
using namespace device;

// The table master of a device with that many channels.
master_text::Master table_master(int channels)
{
    master_text::Master m;
    m.channels = channels;
    return m;
}

struct PreviewRun {
    int status = -1;
    std::vector<Line> records;
    std::vector<std::string> notes;
    std::string last;    // the last line of the records' stream
    std::string printed; // standard output with --print
    std::string errors;  // standard error without --print
};

// Runs the preview with args, through the wrapper's words and env's runner,
// as run_command starts the command; parses its records, notes and last
// line from the stream they go to.
PreviewRun run_preview(const std::vector<std::string> &args,
                       const std::vector<std::string> &wrapper = {})
{
    std::string binary = preview_binary();
    g_auto(FileDescriptor) opened = -1;
    if (!wrapper.empty() && !env.command.runner.empty()) {
        opened = open(binary.c_str(), O_RDONLY);
        EXPECT_GE(opened, 0) << binary << ": " << std::strerror(errno);
        binary = "/proc/self/fd/" + std::to_string(opened);
    }
    std::vector<std::string> words = wrapper;
    for (const std::string &word : env.command.runner)
        words.push_back(word == "@ARGV0@" ? preview_binary() : word);
    words.push_back(binary);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    gint wait_status = -1;
    g_autoptr(GError) error = nullptr;
    PreviewRun run;
    if (!g_spawn_sync(
            nullptr, argv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_LEAVE_DESCRIPTORS_OPEN), nullptr,
            nullptr, &out, &err, &wait_status, &error)) {
        ADD_FAILURE() << words[0] << ": " << error->message;
        return run;
    }
    EXPECT_TRUE(WIFEXITED(wait_status)) << "wait status " << wait_status;
    run.status = WEXITSTATUS(wait_status);

    const bool printing = std::find(args.begin(), args.end(), "--print") != args.end();
    if (printing)
        run.printed = out;
    else
        run.errors = err;
    g_auto(GStrv) lines = g_strsplit(printing ? err : out, "\n", -1);
    for (gchar **line = lines; *line && **line; line++) {
        const std::string text = *line;
        const auto level = [&](const char *name) { return text.rfind(name, 0) == 0; };
        if (level("debug: "))
            run.records.push_back(debug(text.substr(7)));
        else if (level("info: "))
            run.records.push_back(info(text.substr(6)));
        else if (level("warning: "))
            run.records.push_back(warning(text.substr(9)));
        else if (level("note: "))
            run.notes.push_back(text);
        else
            run.last = text;
    }

    std::vector<std::string> datagrams;
    sandbox::drain(env.log_fd, &datagrams);
    EXPECT_EQ(datagrams, std::vector<std::string>{}) << "the preview logged to syslog";
    return run;
}

// Every entry of the target's directory and of the device's /etc and
// /usr/share, with its mode, times and bytes.
std::map<std::string, std::string> device_state()
{
    std::map<std::string, std::string> state = written_outside_target_dir();
    std::vector<std::string> pending = {sandbox::TARGET_DIR};
    while (!pending.empty()) {
        const std::string path = pending.back();
        pending.pop_back();
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                           std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) +
                           "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            what += " " + files::read(path).value_or("<unreadable>");
        state[path] = what;
        if (S_ISDIR(st.st_mode))
            for (const std::string &name : files::list(path))
                pending.push_back(path + "/" + name);
    }
    return state;
}

// The target of another owner; skips the test where that owner is not
// mapped (its caller returns when IsSkipped()).
void install_owned_target(const std::string &bytes, uid_t owner, mode_t mode)
{
    KVS_SKIP_UNLESS_MAPPED(owner, owner);
    install_file(sandbox::TARGET, bytes);
    ASSERT_EQ(chown(sandbox::TARGET.c_str(), owner, owner), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(sandbox::TARGET.c_str(), mode), 0) << std::strerror(errno);
}

// Where the command's run leaves the preview's records: nowhere (every file
// operation succeeds), or at its first record that begins so.
struct PreviewCase {
    const char *name;
    void (*set_up)(); // the layers, the target and what lies beside it
    bool without_capabilities;
    int status; // the preview's exit status
    const char *fails_at;
    std::vector<std::string> notes;
};

void PrintTo(const PreviewCase &row, std::ostream *os)
{
    *os << row.name;
}

// The device's two layers, over the given target: stale_target() is the
// file of the defaults alone.
void table_master_over(const TargetState &target)
{
    install_master(table_defaults(), table_overrides());
    install_target(target);
}

const PreviewCase kCases[] = {
    {"fresh", [] { table_master_over(std::nullopt); }, false, 1, nullptr, {}},
    {"update", [] { table_master_over(stale_target()); }, false, 1, nullptr, {}},
    {"in_sync",
     [] {
         install_master(table_master(2).text(), "");
         install_target(table_master(2).target_text());
     },
     false,
     0,
     nullptr,
     {}},
    {"in_sync_with_a_typo",
     [] {
         install_master(table_master(2).text(), "[Channel 2]\nFramesPerSec=20\n");
         install_target(table_master(2).target_text());
     },
     false,
     0,
     nullptr,
     {"note: Channel 2: FramesPerSec is not read; FramesPerSecond is"}},
    {"defaults_missing",
     [] {
         table_master_over(stale_target());
         ASSERT_EQ(unlink(sandbox::DEFAULTS.c_str()), 0);
     },
     false,
     2,
     nullptr,
     {}},
    {"overrides_missing",
     [] {
         table_master_over(stale_target());
         ASSERT_EQ(unlink(sandbox::OVERRIDES.c_str()), 0);
     },
     false,
     2,
     nullptr,
     {}},
    {"master_does_not_parse",
     [] {
         const std::string stale = stale_target(); // made by a run: before the layers
         install_master(table_master(2).text(), "[Channel 1]\nFramesPerSecond 30\n");
         install_target(stale);
     },
     false,
     2,
     nullptr,
     {}},
    {"channel_count_unreadable",
     [] {
         const std::string stale = stale_target();
         install_master("[Common]\nNumSources=1\n", "");
         install_target(stale);
     },
     false,
     2,
     nullptr,
     {}},
    {"value_unreadable",
     [] {
         const std::string stale = stale_target();
         install_master(table_master(2).text(), "[Channel 1]\nFramesPerSecond=fast\n");
         install_target(stale);
     },
     false,
     2,
     nullptr,
     {}},
    {"malformed_kept", [] { table_master_over(malformed(stale_target())); }, false, 2, nullptr, {}},
    // Read as the unit reads it: it cannot, and keeps it by a rename.
    {"unreadable_kept_by_rename",
     [] {
         const std::string stale = stale_target();
         install_master(table_master(2).text(), "");
         install_owned_target(stale, kOtherUser, 0600);
     },
     true,
     2,
     nullptr,
     {}},
    {"keep_fails",
     [] {
         table_master_over(malformed(stale_target()));
         ASSERT_EQ(mkdir(kKeptTarget.c_str(), 0755), 0) << std::strerror(errno);
         install_file(kKeptTarget + "/notes", "kept by hand\n");
     },
     false,
     2,
     "Failed to keep ",
     {}},
    {"directory_at_the_target",
     [] {
         install_master(table_master(2).text(), "");
         ASSERT_EQ(mkdir(sandbox::TARGET.c_str(), 0755), 0) << std::strerror(errno);
     },
     false,
     2,
     "Failed to save file ",
     {}},
    {"target_directory_missing",
     [] {
         install_master(table_master(2).text(), "");
         ASSERT_EQ(rmdir(sandbox::TARGET_DIR.c_str()), 0) << std::strerror(errno);
     },
     false,
     1,
     "Failed to save file ",
     {}},
};

class Preview : public DeviceTest, public testing::WithParamInterface<PreviewCase> {};

TEST_P(Preview, TellsWhatTheCommandThenDoes)
{
    const PreviewCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(row.set_up());
    if (IsSkipped())
        return;
    const std::vector<std::string> wrapper =
        row.without_capabilities ? kWithoutCapabilities : std::vector<std::string>{};

    const std::map<std::string, std::string> before = device_state();
    const PreviewRun preview = run_preview({}, wrapper);
    const PreviewRun printing = run_preview({"--print"}, wrapper);
    EXPECT_EQ(device_state(), before) << "the preview changed the device";
    EXPECT_EQ(preview.status, row.status);
    EXPECT_EQ(preview.last, "nothing was written");
    EXPECT_EQ(preview.errors, "");
    EXPECT_EQ(preview.notes, row.notes);
    EXPECT_EQ(printing.status, preview.status);
    EXPECT_PRED_FORMAT2(record_lists::same, printing.records, preview.records)
        << "--print changed the records";
    EXPECT_EQ(printing.last, preview.last);

    const std::vector<Line> command = lines_of(run_command(kBootArgv, kIdentity, wrapper));
    if (!row.fails_at) {
        EXPECT_PRED_FORMAT2(record_lists::same, preview.records, command);
        EXPECT_EQ(printing.printed, files::read(sandbox::TARGET).value_or(""))
            << "--print is not what the run left at the target";
        return;
    }
    const auto failure = std::find_if(command.begin(), command.end(), [&](const Line &line) {
        return line.text.rfind(row.fails_at, 0) == 0;
    });
    ASSERT_NE(failure, command.end()) << "the command's run did not fail there";
    const std::vector<Line> agreed(command.begin(), failure);
    ASSERT_GT(preview.records.size(), agreed.size());
    EXPECT_PRED_FORMAT2(
        record_lists::same,
        std::vector<Line>(preview.records.begin(),
                          preview.records.begin() + static_cast<long>(agreed.size())),
        agreed);
}

INSTANTIATE_TEST_SUITE_P(Devices, Preview, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PreviewCase> &row) {
                             return std::string(row.param.name);
                         });

class PreviewUsage : public DeviceTest {};

TEST_F(PreviewUsage, OptionsItDoesNotTakeAreAUsageError)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--dry-run"}, {"extra"}, {"--target"}}) {
        const PreviewRun run = run_preview(args);
        EXPECT_EQ(run.status, 64) << args[0];
        EXPECT_NE(run.errors, "") << args[0] << ": no message";
        EXPECT_PRED_FORMAT2(record_lists::same, run.records, std::vector<Line>{}) << args[0];
    }
}

} // namespace
