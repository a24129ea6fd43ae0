#pragma once

#include <glib.h>

inline constexpr const char DEFAULTS_PATH[] = "/usr/share/ortavel/ortavel.conf";
inline constexpr const char OVERRIDES_PATH[] = "/etc/ortavel/ortavel.conf";

// The merged master configuration from DEFAULTS_PATH and OVERRIDES_PATH, or
// nullptr (already logged) when a layer cannot be read or does not parse.
// The caller frees the key file.
GKeyFile *load_master_conf();

// The same from the two given layer files.
GKeyFile *load_master_layers(const gchar *defaults_path, const gchar *overrides_path);
