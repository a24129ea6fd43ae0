#pragma once

// A file descriptor that closes itself, in GLib's idiom (GLib 2.74 has no
// g_autofd): g_auto(FileDescriptor) fd = open(...); g_steal_fd(&fd) hands it
// on. Where a close's failure matters, close it by hand and report it.

#include <glib.h>

#include <unistd.h>

typedef int FileDescriptor;

// The cleanup of g_auto(FileDescriptor): closes any descriptor but -1.
static inline void close_file_descriptor(FileDescriptor fd)
{
    close(fd);
}
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(FileDescriptor, close_file_descriptor, -1)
