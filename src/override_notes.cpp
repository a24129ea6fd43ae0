#include "override_notes.h"

#include "key_mapping.h"

#include <cstring>

namespace {

// Edits (insertions, deletions, substitutions) between a and b, counted up
// to limit + 1: only "at most limit" matters.
guint edit_distance(const gchar *a, const gchar *b, guint limit)
{
    const std::size_t la = strlen(a), lb = strlen(b);
    if ((la > lb ? la - lb : lb - la) > limit)
        return limit + 1;
    g_autofree guint *row = g_new(guint, lb + 1);
    for (std::size_t j = 0; j <= lb; j++)
        row[j] = static_cast<guint>(j);
    for (std::size_t i = 1; i <= la; i++) {
        guint diagonal = row[0];
        row[0] = static_cast<guint>(i);
        for (std::size_t j = 1; j <= lb; j++) {
            const guint above = row[j];
            const guint substitution = diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u);
            row[j] = MIN(MIN(above + 1u, row[j - 1] + 1u), substitution);
            diagonal = above;
        }
    }
    return MIN(row[lb], limit + 1);
}

// How close key is to a key that is read, lower being closer: 0 the same
// but for case, 1 or 2 edits away, 3 a prefix of four characters or more;
// -1 not close.
int closeness(const gchar *key, const gchar *read)
{
    if (g_ascii_strcasecmp(key, read) == 0)
        return 0;
    const guint edits = edit_distance(key, read, 2);
    if (edits <= 2)
        return static_cast<int>(edits);
    const std::size_t length = strlen(key);
    if (length >= 4 && length < strlen(read) && g_ascii_strncasecmp(key, read, length) == 0)
        return 3;
    return -1;
}

// The key of the table that key is closest to (the first of equals), when
// key is not read itself but is close to one that is; else nullptr.
template <std::size_t N>
const gchar *closest_read_key(const std::array<KeyMapping, N> &table, const gchar *key)
{
    const gchar *best = nullptr;
    int best_closeness = -1;
    for (const KeyMapping &row : table) {
        if (strcmp(row.master_key, key) == 0)
            return nullptr;
        const int c = closeness(key, row.master_key);
        if (c >= 0 && (best_closeness < 0 || c < best_closeness)) {
            best = row.master_key;
            best_closeness = c;
        }
    }
    return best;
}

template <std::size_t N>
void note_keys(GPtrArray *notes, GKeyFile *overrides, const gchar *group,
               const std::array<KeyMapping, N> &table)
{
    g_auto(GStrv) keys = g_key_file_get_keys(overrides, group, nullptr, nullptr);
    for (gchar **key = keys; key && *key; key++)
        if (const gchar *read = closest_read_key(table, *key))
            g_ptr_array_add(notes,
                            g_strdup_printf("note: %s: %s is not read; %s is", group, *key, read));
}

// The channel number of a group named exactly as a run names one,
// "Channel <n>" with n in decimal as printed; -1 for any other name.
gint64 channel_number(const gchar *name)
{
    if (!g_str_has_prefix(name, "Channel "))
        return -1;
    const gchar *digits = name + strlen("Channel ");
    guint64 number = 0;
    if (!g_ascii_string_to_unsigned(digits, 10, 0, G_MAXUINT, &number, nullptr))
        return -1;
    g_autofree gchar *printed = g_strdup_printf("%" G_GUINT64_FORMAT, number);
    return strcmp(printed, digits) == 0 ? static_cast<gint64>(number) : -1;
}

// The name a run reads that name is but for case and spaces, or nullptr.
gchar *group_meant(const gchar *name)
{
    GString *squeezed = g_string_new(nullptr);
    for (const gchar *c = name; *c; c++)
        if (*c != ' ')
            g_string_append_c(squeezed, g_ascii_tolower(*c));
    g_autofree gchar *bare = g_string_free(squeezed, FALSE);
    if (strcmp(bare, "common") == 0)
        return g_strdup("Common");
    if (!g_str_has_prefix(bare, "channel"))
        return nullptr;
    g_autofree gchar *meant = g_strconcat("Channel ", bare + strlen("channel"), nullptr);
    return channel_number(meant) >= 1 ? g_steal_pointer(&meant) : nullptr;
}

} // namespace

GPtrArray *override_notes(GKeyFile *overrides, gint num_channels)
{
    GPtrArray *notes = g_ptr_array_new_with_free_func(g_free);
    g_auto(GStrv) groups = g_key_file_get_groups(overrides, nullptr);
    for (gchar **group = groups; *group; group++) {
        if (strcmp(*group, "Common") == 0) {
            note_keys(notes, overrides, *group, common_mappings);
            continue;
        }
        const gint64 channel = channel_number(*group);
        if (channel < 0) {
            g_autofree gchar *meant = group_meant(*group);
            if (meant)
                g_ptr_array_add(notes,
                                g_strdup_printf("note: [%s] is not read; [%s] is", *group, meant));
            continue;
        }
        if (channel == 0)
            g_ptr_array_add(
                notes, g_strdup_printf("note: [%s] is not read; channels count from 1", *group));
        else if (num_channels >= 0 && channel > num_channels)
            g_ptr_array_add(notes, g_strdup_printf("note: [%s] is not read; NumChannels is %d",
                                                   *group, num_channels));
        note_keys(notes, overrides, *group, channel_mappings);
    }
    return notes;
}
