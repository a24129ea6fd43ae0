#pragma once

#include <glib.h>

// Flushes the data of the file at path to storage and, when sync_dir is TRUE,
// the directory holding it, so that a new directory entry survives a power
// cut too. Only flushes; every failure is logged.
void sync_to_disk(const gchar *path, gboolean sync_dir);

// Logs what sync_to_disk logs when every call it makes succeeds, and does
// nothing else.
void preview_sync_to_disk(const gchar *path, gboolean sync_dir);
