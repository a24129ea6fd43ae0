#include "disk_sync.h"

#include "log_capture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

class DiskSync : public testing::Test {
protected:
    TempDir dir_;
    const std::string file_ = dir_.file("video.conf");
    LogCapture log_;
};

TEST_F(DiskSync, FlushesTheFileOnly)
{
    write_file(file_, "[Common]\nnum-channels=1\n");
    sync_to_disk(file_.c_str(), FALSE);
    EXPECT_EQ(log_.records(), (std::vector<LogRecord>{debug_record("Done fdatasync " + file_)}));
}

TEST_F(DiskSync, FlushesTheFileThenItsDirectory)
{
    write_file(file_, "[Common]\nnum-channels=1\n");
    sync_to_disk(file_.c_str(), TRUE);
    gchar *dir = g_path_get_dirname(file_.c_str());
    EXPECT_EQ(log_.records(), (std::vector<LogRecord>{debug_record("Done fdatasync " + file_),
                                                      debug_record(std::string("Done fdatasync ") + dir)}));
    g_free(dir);
}

TEST_F(DiskSync, MissingFileStopsBeforeTheDirectory)
{
    for (const gboolean sync_dir : std::vector<gboolean>{FALSE, TRUE}) {
        SCOPED_TRACE(sync_dir ? "with directory" : "file only");
        log_.clear();
        sync_to_disk(file_.c_str(), sync_dir);
        EXPECT_EQ(log_.records(),
                  (std::vector<LogRecord>{warning_record("Failed to open " + file_ + " : " +
                                                         std::strerror(ENOENT))}));
    }
}

} // namespace
