#include "key_sync.h"

namespace {

const gchar *bool_text(gboolean value)
{
    return value ? "true" : "false";
}

} // namespace

gboolean is_mapping_in_sync(const KeyMapping &mapping, GKeyFile *master, const gchar *master_group,
                            GKeyFile *target, const gchar *target_group, GError **error)
{
    const TargetGroup state =
        g_key_file_has_group(target, target_group) ? TargetGroup::Present : TargetGroup::Missing;
    return is_mapping_in_sync(mapping, master, master_group, target, target_group, state, error);
}

gboolean is_mapping_in_sync(const KeyMapping &mapping, GKeyFile *master, const gchar *master_group,
                            GKeyFile *target, const gchar *target_group,
                            TargetGroup target_group_state, GError **error)
{
    const gchar *const key = mapping.target_key;
    const bool target_has_group = target_group_state == TargetGroup::Present;
    g_autoptr(GError) local_error = nullptr;

    // A target value that is missing or does not parse as the type is not a
    // failure: it is simply initialised from the master, so its error is
    // dropped here. In a group the target does not hold, the value is known
    // to be missing and is not read at all: the failed read would format an
    // error message (through the translation lookup) that nobody reads, once
    // for every setting of a new file.
    switch (mapping.type) {
    case G_TYPE_INT: {
        const gint want =
            g_key_file_get_integer(master, master_group, mapping.master_key, &local_error);
        if (local_error) {
            g_propagate_error(error, g_steal_pointer(&local_error));
            return FALSE;
        }
        const gint have =
            target_has_group ? g_key_file_get_integer(target, target_group, key, &local_error) : 0;
        if (!target_has_group || local_error) {
            g_key_file_set_integer(target, target_group, key, want);
            g_debug("Initializing '%s' to %i", mapping.master_key, want);
            return FALSE;
        }
        if (have == want)
            return TRUE;
        g_key_file_set_integer(target, target_group, key, want);
        g_debug("Updated '%s' from %i to %i", mapping.master_key, have, want);
        return FALSE;
    }
    case G_TYPE_STRING: {
        // A value with a bad escape comes back as a string and an error
        // together: both are freed on every path.
        g_autofree gchar *want =
            g_key_file_get_string(master, master_group, mapping.master_key, &local_error);
        if (local_error) {
            g_propagate_error(error, g_steal_pointer(&local_error));
            return FALSE;
        }
        g_autofree gchar *have =
            target_has_group ? g_key_file_get_string(target, target_group, key, &local_error)
                             : nullptr;
        if (!target_has_group || local_error) {
            g_key_file_set_string(target, target_group, key, want);
            g_debug("Initializing '%s' to %s", mapping.master_key, want);
            return FALSE;
        }
        if (g_strcmp0(have, want) == 0)
            return TRUE;
        g_key_file_set_string(target, target_group, key, want);
        g_debug("Updated '%s' from %s to %s", mapping.master_key, have, want);
        return FALSE;
    }
    case G_TYPE_BOOLEAN: {
        const gboolean want =
            g_key_file_get_boolean(master, master_group, mapping.master_key, &local_error);
        if (local_error) {
            g_propagate_error(error, g_steal_pointer(&local_error));
            return FALSE;
        }
        const gboolean have = target_has_group
                                  ? g_key_file_get_boolean(target, target_group, key, &local_error)
                                  : FALSE;
        if (!target_has_group || local_error) {
            g_key_file_set_boolean(target, target_group, key, want);
            g_debug("Initializing '%s' to %s", mapping.master_key, bool_text(want));
            return FALSE;
        }
        if (!have == !want)
            return TRUE;
        g_key_file_set_boolean(target, target_group, key, want);
        g_debug("Updated '%s' from %s to %s", mapping.master_key, bool_text(have), bool_text(want));
        return FALSE;
    }
    default:
        // A programming error: the tables' types are checked when they are
        // compiled, so only a record made elsewhere can get here.
        g_warning("unsupported gtype for is_sync comparison for %s", mapping.master_key);
        g_assert_not_reached();
    }
}
