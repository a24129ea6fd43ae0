// The floor of a comparison with GLib's typed getters: f_parse, and then a
// typed get of every mapped setting from both files, the master's groups
// paired with the target's as the command pairs them. Nothing is compared,
// set, logged or written.

#include <glib-object.h>

#include "floor_files.h"
#include "key_mapping.h"

namespace {

// A typed get of every row of table from both files, into an error location
// as a comparison needs. Returns the number of gets that succeeded. The frees
// are written out: a floor is the least code that does the work, and an
// automatic cleanup costs about one instruction a get (4,500 at 64 channels).
template <std::size_t N>
guint read_both(const std::array<KeyMapping, N> &table, GKeyFile *master, const gchar *master_group,
                GKeyFile *target, const gchar *target_group)
{
    guint read = 0;
    for (const KeyMapping &mapping : table) {
        for (int side = 0; side < 2; side++) {
            GKeyFile *file = side == 0 ? master : target;
            const gchar *group = side == 0 ? master_group : target_group;
            const gchar *key = side == 0 ? mapping.master_key : mapping.target_key;
            GError *error = nullptr;
            switch (mapping.type) {
            case G_TYPE_INT:
                g_key_file_get_integer(file, group, key, &error);
                break;
            case G_TYPE_BOOLEAN:
                g_key_file_get_boolean(file, group, key, &error);
                break;
            default:
                g_free(g_key_file_get_string(file, group, key, &error));
                break;
            }
            if (error)
                g_error_free(error);
            else
                read++;
        }
    }
    return read;
}

} // namespace

int main()
{
    GKeyFile *master = floor_files::load_master();
    if (!master)
        return 1;
    GKeyFile *target = floor_files::load_target();

    const gint channels = g_key_file_get_integer(master, "Common", "NumChannels", nullptr);
    guint read = read_both(common_mappings, master, "Common", target, "Common");
    for (gint i = 0; i < channels; i++) {
        gchar master_group[32];
        gchar target_group[32];
        g_snprintf(master_group, sizeof master_group, "Channel %d", i + 1);
        g_snprintf(target_group, sizeof target_group, "VideoChannel %d", i);
        read += read_both(channel_mappings, master, master_group, target, target_group);
    }

    g_key_file_free(target);
    g_key_file_free(master);
    // Every master value must have been read, or this floor measured less than
    // the command has to do.
    const std::size_t master_reads =
        common_mappings.size() + static_cast<std::size_t>(channels) * channel_mappings.size();
    return read >= master_reads ? 0 : 1;
}
