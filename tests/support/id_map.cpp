/*
 * Parses the text of a uid_map or gid_map into extents, then tells whether an ID falls inside one
 * or words the reason why it does not. Both questions go through extents_of and then in; the
 * reason also prints the extents back. Nothing is kept between calls: the two-argument
 * why_unmapped reads both maps afresh and hands them to the four-argument one.
 */
#include "id_map.h"

#include "files.h"

#include <glib.h>

#include <cstring>
#include <optional>
#include <vector>

namespace id_map {

namespace {

struct Extent {
    unsigned long long first = 0; // inside the namespace
    unsigned long long outside = 0;
    unsigned long long count = 0;
};

// The extents of a map, or nullopt when the text is not one (empty too: a
// process always sees at least one extent of its own namespace's map).
std::optional<std::vector<Extent>> extents_of(const std::string &map)
{
    std::vector<Extent> extents;
    g_auto(GStrv) lines = g_strsplit(map.c_str(), "\n", -1);
    for (char **line = lines; *line; line++) {
        g_auto(GStrv) split = g_strsplit_set(*line, " \t", -1);
        std::vector<unsigned long long> numbers;
        for (char **word = split; *word; word++) {
            // Runs of blanks, as in the kernel's padded columns, split into empty words.
            if (!**word)
                continue;
            // Ten digits hold the largest 32-bit ID, 4294967295, and keep the later first + count
            // far from overflowing. A sign or letter rejects the whole map, not just its line.
            if (strspn(*word, "0123456789") != strlen(*word) || strlen(*word) > 10)
                return std::nullopt;
            numbers.push_back(g_ascii_strtoull(*word, nullptr, 10));
        }
        if (numbers.empty())
            continue;
        if (numbers.size() != 3)
            return std::nullopt;
        extents.push_back({numbers[0], numbers[1], numbers[2]});
    }
    if (extents.empty())
        return std::nullopt;
    return extents;
}

bool in(const std::vector<Extent> &extents, unsigned long long id)
{
    // The end is exclusive: with first 0 and count 1, ID 0 matches and ID 1 does not.
    for (const Extent &e : extents)
        if (id >= e.first && id < e.first + e.count)
            return true;
    return false;
}

std::string one_line(const std::vector<Extent> &extents)
{
    std::string text;
    for (const Extent &e : extents)
        text += (text.empty() ? "" : "; ") + std::to_string(e.first) + " " +
                std::to_string(e.outside) + " " + std::to_string(e.count);
    return text;
}

// The reason for one kind of ID, or "".
std::string why(const char *kind, unsigned long long id, const std::string &map)
{
    const std::optional<std::vector<Extent>> extents = extents_of(map);
    // A text that is no map gives no reason here, whereas contains answers false for it.
    if (!extents || in(*extents, id))
        return "";
    return std::string(kind) + " " + std::to_string(id) +
           " is not mapped in this user namespace (/proc/self/" + kind +
           "_map: " + one_line(*extents) + ")";
}

} // namespace

bool contains(const std::string &map, unsigned long id)
{
    const std::optional<std::vector<Extent>> extents = extents_of(map);
    return extents && in(*extents, id);
}

std::string why_unmapped(uid_t uid, gid_t gid, const std::string &uid_map,
                         const std::string &gid_map)
{
    const std::string uid_why = why("uid", uid, uid_map);
    return uid_why.empty() ? why("gid", gid, gid_map) : uid_why;
}

std::string why_unmapped(uid_t uid, gid_t gid)
{
    // An unreadable map becomes an empty text, which extents_of rejects, so it yields no reason.
    return why_unmapped(uid, gid, files::read("/proc/self/uid_map").value_or(""),
                        files::read("/proc/self/gid_map").value_or(""));
}

} // namespace id_map
