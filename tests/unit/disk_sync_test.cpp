/*
 * Checks sync_to_disk by the log records it leaves: for a flush of the file alone, of the file and
 * then its directory, for a refused flush and for a file that cannot be opened. Each test gets a
 * fresh fixture whose log_ collects from construction on, so a test that calls sync_to_disk more
 * than once clears the log between calls.
 */
#include "disk_sync.h"

#include "files.h"
#include "glib_reasons.h"
#include "log_capture.h"
#include "record_lists.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

class DiskSync : public testing::Test {
protected:
    files::TempDir dir_{"kvs-unit"};
    // Only a path, built from dir_, which must therefore be declared first; the tests that need a
    // file there write it themselves.
    const std::string file_ = dir_.file("video.conf");
    LogCapture log_;
};

TEST_F(DiskSync, FlushesTheFileOnly)
{
    ASSERT_TRUE(files::write(file_, "[Common]\nnum-channels=1\n"));
    sync_to_disk(file_.c_str(), FALSE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(),
                        (std::vector<LogRecord>{debug_record("Done fdatasync " + file_)}));
}

TEST_F(DiskSync, FlushesTheFileThenItsDirectory)
{
    ASSERT_TRUE(files::write(file_, "[Common]\nnum-channels=1\n"));
    sync_to_disk(file_.c_str(), TRUE);
    g_autofree gchar *dir = g_path_get_dirname(file_.c_str());
    EXPECT_PRED_FORMAT2(
        record_lists::same, log_.records(),
        (std::vector<LogRecord>{debug_record("Done fdatasync " + file_),
                                debug_record(std::string("Done fdatasync ") + dir)}));
}

// /dev/null opens and closes but refuses fdatasync (EINVAL): the flush is
// reported as failed, never as done, and the directory step still runs.
TEST_F(DiskSync, RefusedFlushIsNeverReportedDone)
{
    const std::string refused = "Failed to fdatasync /dev/null : " + glib_reasons::system(EINVAL);
    sync_to_disk("/dev/null", FALSE);
    EXPECT_PRED_FORMAT2(record_lists::same, log_.records(),
                        (std::vector<LogRecord>{warning_record(refused)}));

    log_.clear();
    sync_to_disk("/dev/null", TRUE);
    const std::vector<LogRecord> records = log_.records();
    // Fatal on a mismatch, because the checks below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], warning_record(refused));
    // Whether /dev itself takes the flush is the host's business; either
    // way the directory is opened, flushed and closed after the file.
    const std::string dir_done = "Done fdatasync /dev";
    const std::string dir_refused = "Failed to fdatasync /dev : " + glib_reasons::system(EINVAL);
    EXPECT_TRUE(records[1] == debug_record(dir_done) || records[1] == warning_record(dir_refused))
        << "second record: " << records[1].message;
}

TEST_F(DiskSync, MissingFileStopsBeforeTheDirectory)
{
    // file_ is not written here, so the open fails with ENOENT. One record is expected even for
    // TRUE: a failed open ends the call before the directory step.
    for (const gboolean sync_dir : std::vector<gboolean>{FALSE, TRUE}) {
        SCOPED_TRACE(sync_dir ? "with directory" : "file only");
        log_.clear();
        sync_to_disk(file_.c_str(), sync_dir);
        EXPECT_PRED_FORMAT2(
            record_lists::same, log_.records(),
            (std::vector<LogRecord>{
                warning_record("Failed to open " + file_ + " : " + glib_reasons::system(ENOENT))}));
    }
}

} // namespace
