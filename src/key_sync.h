#pragma once

#include "key_mapping.h"

// Brings one setting of target_group in target into step with master_group
// in master. TRUE when the target already held an equal value; FALSE when it
// was initialised or updated in memory (and logged), or when the master value
// could not be read: then the reason goes to error, if given, and the target
// is left alone.
gboolean is_mapping_in_sync(const KeyMapping &mapping, GKeyFile *master, const gchar *master_group,
                            GKeyFile *target, const gchar *target_group, GError **error);

// What a caller that looks target_group up once, for all the settings of a
// group, knows about it. Missing: the group was not in the target before the
// caller began on it, so it holds none of this setting's key.
enum class TargetGroup { Present, Missing };

// The same, for such a caller: in a Missing group the value is initialised
// without being read.
gboolean is_mapping_in_sync(const KeyMapping &mapping, GKeyFile *master, const gchar *master_group,
                            GKeyFile *target, const gchar *target_group,
                            TargetGroup target_group_state, GError **error);
