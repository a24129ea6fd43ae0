#pragma once

// The words GLib and the C library use for a failure, worked out here by
// making the same call fail the same way, so that a test compares a log line
// with the reason the command must have been given rather than with wording
// copied by hand (which differs between GLib versions and locales).
//
// Each function expects its call to fail; where it succeeds instead, the text
// returned says so, and any comparison with a log line then fails showing it.

#include <glib-object.h>

#include <string>

namespace glib_reasons {

// Why GLib cannot read the file at path (g_file_get_contents).
std::string read_file(const std::string &path);

// Why GLib does not take text as a key file (g_key_file_load_from_data).
std::string parse(const std::string &text);

// Why GLib does not load the file at path as a key file
// (g_key_file_load_from_file, the command's load of video.conf): a line it
// does not take, or a path that is no regular file.
std::string load_file(const std::string &path);

// Why GLib's load of a file fails when opening it failed with errnum (EACCES
// for a process without the capabilities that would let it read the file):
// GLib hands on the C library's words, in UTF-8 (g_strerror). For a failure
// that this process, with its capabilities, cannot bring about itself.
std::string open_file(int errnum);

// Why the value at group/key of key_file does not read as type (G_TYPE_INT,
// G_TYPE_BOOLEAN or G_TYPE_STRING).
std::string read_value(GKeyFile *key_file, const char *group, const char *key, GType type);

// Why GLib cannot save a file at path (g_file_set_contents, the call a key
// file's save makes). Only for a path where the save must fail: one that
// works writes an empty file there.
std::string save_file(const std::string &path);

// The C library's words for an errno value, as the command logs them.
std::string system(int errnum);

// text with every name GLib gives the temporary file of a save to path
// (path + "." + six letters or digits) turned into path + ".XXXXXX", so that
// two runs, or a run and an expectation, compare equal.
std::string mask_temporary(const std::string &text, const std::string &path);

// Whether name is such a temporary name of path.
bool is_temporary_of(const std::string &name, const std::string &path);

} // namespace glib_reasons
