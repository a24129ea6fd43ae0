#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

// Key files as the command itself loads them (G_KEY_FILE_NONE), owned by the
// caller: g_autoptr(GKeyFile) key_file = key_file_from_text(...). A text or
// file that does not load fails the test (and gives an empty key file).
GKeyFile *key_file_from_text(const std::string &text);
GKeyFile *key_file_from_path(const std::string &path);
std::string key_file_text(GKeyFile *key_file);

// The raw (still escaped) text of a value, or nothing when the key is absent.
std::optional<std::string> raw_value(GKeyFile *key_file, const char *group, const char *key);
std::vector<std::string> group_names(GKeyFile *key_file);
std::vector<std::string> key_names(GKeyFile *key_file, const char *group);
