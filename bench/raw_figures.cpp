/*
 * Builds one JSON document from the collected figures and saves it to a file. A single JsonBuilder
 * is passed through the helpers, which append at its current position, so the order of calls is
 * the structure of the output. The helpers that name a member need an object to be open at that
 * point. The tree is completed in memory before the file is written.
 */
#include "raw_figures.h"

#include <json-glib/json-glib.h>

namespace {

// The cast lets one template take vectors of different number types, since the builder accepts
// integers as gint64. An empty vector still gives the member, with an empty array.
template <typename T>
void add_numbers(JsonBuilder *builder, const char *name, const std::vector<T> &values)
{
    json_builder_set_member_name(builder, name);
    json_builder_begin_array(builder);
    for (const T value : values)
        json_builder_add_int_value(builder, static_cast<gint64>(value));
    json_builder_end_array(builder);
}

void add_strings(JsonBuilder *builder, const char *name, const std::vector<std::string> &values)
{
    json_builder_set_member_name(builder, name);
    json_builder_begin_array(builder);
    for (const std::string &value : values)
        json_builder_add_string_value(builder, value.c_str());
    json_builder_end_array(builder);
}

void add_int(JsonBuilder *builder, const char *name, long long value)
{
    json_builder_set_member_name(builder, name);
    json_builder_add_int_value(builder, static_cast<gint64>(value));
}

// Needs an array to be open: the object gets no member name and becomes the next element.
void add_entry(JsonBuilder *builder, const RawFigures::Entry &entry)
{
    const Figures &f = entry.figures;
    json_builder_begin_object(builder);
    add_int(builder, "channels", entry.channels);
    json_builder_set_member_name(builder, "state");
    json_builder_add_string_value(builder, entry.state.c_str());
    json_builder_set_member_name(builder, "program");
    json_builder_add_string_value(builder, entry.program.c_str());
    add_int(builder, "instructions", f.instructions);
    add_numbers(builder, "wall_ns", f.wall_ns);
    add_numbers(builder, "rss_kb", f.rss_kb);
    // The kinds get an object of their own, so a kind's name cannot clash with the entry's other
    // members.
    json_builder_set_member_name(builder, "syscalls");
    json_builder_begin_object(builder);
    for (const auto &[name, calls] : f.syscalls.by_kind)
        add_int(builder, name.c_str(), calls);
    json_builder_end_object(builder);
    add_int(builder, "syscalls_total", f.syscalls.total);
    add_int(builder, "files_created", f.syscalls.files_created);
    json_builder_end_object(builder);
}

} // namespace

// On failure why receives the message, so it must not be null; on success it is left alone.
bool write_raw_figures(const std::string &path, const RawFigures &raw, std::string *why)
{
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    add_int(builder, "runs", raw.runs);
    add_numbers(builder, "sizes", raw.sizes);
    add_strings(builder, "states", raw.states);
    add_strings(builder, "programs", raw.programs);
    add_strings(builder, "needed", raw.needed);
    json_builder_set_member_name(builder, "figures");
    json_builder_begin_array(builder);
    for (const RawFigures::Entry &entry : raw.entries)
        add_entry(builder, entry);
    json_builder_end_array(builder);
    json_builder_end_object(builder);

    // The builder gives a root only once every object and array opened above has been closed.
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_pretty(generator, TRUE);
    json_generator_set_root(generator, root);
    g_autoptr(GError) error = nullptr;
    if (!json_generator_to_file(generator, path.c_str(), &error)) {
        *why = error->message;
        return false;
    }
    return true;
}
