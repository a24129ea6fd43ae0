#pragma once

#include <glib.h>

// Holds runs that overlap apart: a second run, started by hand beside the
// unit's or by two restarts, waits here until the first has flushed, and
// then finds the file it left. Without it, a run that loaded a target that
// did not load for another run too could keep that run's new file over the
// old one's kept copy. An exclusive flock(2) on the directory dir, taken
// blocking: the descriptor that holds it, or -1 when none is held. A
// directory that cannot be opened gives no lock and no message (the save
// and the flush then say what is wrong with it); a lock the kernel refuses
// is logged, and the run goes on without one.
int lock_directory(const gchar *dir);

// Releases what lock_directory took.
void unlock_directory(int lock_fd);
