/*
 * Produces the error texts that tests can expect by provoking the failure here with the same
 * library, so that no wording is fixed in the tests. The GLib calls pass their GError to one
 * helper, which turns it into text; the errno variants ask the library directly. GLib's temporary
 * names end in random characters, so the last two functions recognise and mask them, which makes
 * messages from separate runs comparable.
 */
#include "glib_reasons.h"

#include <cstring>

namespace glib_reasons {
namespace {

std::string message_of(const GError *error, const std::string &what)
{
    return error ? error->message : what + " did not fail";
}

} // namespace

std::string read_file(const std::string &path)
{
    g_autofree gchar *contents = nullptr;
    g_autoptr(GError) error = nullptr;
    g_file_get_contents(path.c_str(), &contents, nullptr, &error);
    return message_of(error, "reading " + path);
}

std::string parse(const std::string &text)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    // The length is passed, so a NUL inside text does not cut it short.
    g_key_file_load_from_data(key_file, text.data(), text.size(), G_KEY_FILE_NONE, &error);
    return message_of(error, "parsing the key file text");
}

std::string load_file(const std::string &path)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE, &error);
    return message_of(error, "loading " + path);
}

std::string open_file(int errnum)
{
    return g_strerror(errnum);
}

// The values read are dropped: 0 or FALSE can be a valid value as well as a failed read, so only
// error tells them apart.
std::string read_value(GKeyFile *key_file, const char *group, const char *key, GType type)
{
    g_autoptr(GError) error = nullptr;
    if (type == G_TYPE_INT) {
        g_key_file_get_integer(key_file, group, key, &error);
    } else if (type == G_TYPE_BOOLEAN) {
        g_key_file_get_boolean(key_file, group, key, &error);
    } else if (type == G_TYPE_STRING) {
        // GLib can hand back a string together with the error of a bad escape.
        G_GNUC_UNUSED g_autofree gchar *value = g_key_file_get_string(key_file, group, key, &error);
    } else {
        return "no reading of values of GType " + std::to_string(type);
    }
    return message_of(error, std::string("reading ") + group + "/" + key);
}

// This is a real write: where path can be written, its contents are replaced by nothing.
std::string save_file(const std::string &path)
{
    g_autoptr(GError) error = nullptr;
    g_file_set_contents(path.c_str(), "", 0, &error);
    return message_of(error, "saving " + path);
}

std::string system(int errnum)
{
    return std::strerror(errnum);
}

bool is_temporary_of(const std::string &name, const std::string &path)
{
    // The 7 is a dot and six characters, as in a.conf.X3K9QZ for a.conf; checking the size first
    // keeps the index in range.
    if (name.size() != path.size() + 7 || name.compare(0, path.size(), path) != 0 ||
        name[path.size()] != '.')
        return false;
    for (std::size_t i = path.size() + 1; i < name.size(); i++)
        if (!g_ascii_isalnum(name[i]))
            return false;
    return true;
}

std::string mask_temporary(const std::string &text, const std::string &path)
{
    std::string out = text;
    // An empty path would match at the same position forever, as the search advances by its
    // length.
    if (path.empty())
        return out;
    for (std::size_t at = out.find(path); at != std::string::npos;
         at = out.find(path, at + path.size())) {
        if (at + path.size() + 7 <= out.size() &&
            is_temporary_of(out.substr(at, path.size() + 7), path))
            out.replace(at + path.size() + 1, 6, "XXXXXX");
    }
    return out;
}

} // namespace glib_reasons
