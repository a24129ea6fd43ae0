#include "run_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The run is otherwise one straight line with nothing held across it; this
// lock is its one exception, since runs that overlap lost the kept copy of
// a hand-edited target and still logged it as kept.
int lock_directory(const gchar *dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX) != 0) {
        g_warning("Failed to lock %s: %s", dir, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void unlock_directory(int lock_fd)
{
    // Closing the last descriptor of the open file releases the lock.
    if (lock_fd >= 0)
        close(lock_fd);
}
