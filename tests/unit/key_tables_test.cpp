// The command's mapping tables against the two other places that spell the
// settings out: the hand-written table of expected settings and the man page.
// Row for row and in order, since the order is the order of comparison, of
// the log and of new keys in video.conf.

#include "expected_settings.h"
#include "key_mapping.h"

#include <glib-object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// As many settings in each group as the command copies: a row added to or
// dropped from one table and not the other stops the build here.
static_assert(std::size(expected_common_settings) ==
                  std::tuple_size_v<std::remove_reference_t<decltype(common_mappings)>>,
              "expected_settings.tsv and key_mapping.cpp differ in the number of common settings");
static_assert(std::size(expected_channel_settings) ==
                  std::tuple_size_v<std::remove_reference_t<decltype(channel_mappings)>>,
              "expected_settings.tsv and key_mapping.cpp differ in the number of channel settings");

struct TableRow {
    std::string master_key;
    std::string target_key;
    std::string type; // as the man page names it

    bool operator==(const TableRow &other) const
    {
        return master_key == other.master_key && target_key == other.target_key &&
               type == other.type;
    }
};

void PrintTo(const TableRow &row, std::ostream *os)
{
    *os << row.master_key << " | " << row.target_key << " | " << row.type;
}

std::string type_word(GType type)
{
    if (type == G_TYPE_INT)
        return "integer";
    if (type == G_TYPE_BOOLEAN)
        return "boolean";
    if (type == G_TYPE_STRING)
        return "string";
    return "GType " + std::to_string(type);
}

template <std::size_t N>
std::vector<TableRow> product_rows(const std::array<KeyMapping, N> &table)
{
    std::vector<TableRow> rows;
    for (const KeyMapping &mapping : table)
        rows.push_back({mapping.master_key, mapping.target_key, type_word(mapping.type)});
    return rows;
}

template <std::size_t N>
std::vector<TableRow> expected_rows(const ExpectedSetting (&table)[N])
{
    std::vector<TableRow> rows;
    for (const ExpectedSetting &setting : table)
        rows.push_back({setting.master_key, setting.target_key, type_word(setting.type)});
    return rows;
}

// The rows of the man page's table under ".Ss <title>", one
// ".It <master> Ta <target> Ta <type>" line each, up to its ".El"; the
// header row (".It Sy ...") is not one. A section that is missing gives no
// rows, a row of another shape a row that names the line.
std::vector<TableRow> man_page_rows(const std::string &page, const std::string &title)
{
    std::vector<TableRow> rows;
    g_auto(GStrv) lines = g_strsplit(page.c_str(), "\n", -1);
    bool in_section = false;
    for (gchar **line = lines; *line != nullptr; line++) {
        const std::string text = *line;
        if (!in_section) {
            in_section = text == ".Ss " + title;
            continue;
        }
        if (text == ".El" || g_str_has_prefix(*line, ".Ss ") || g_str_has_prefix(*line, ".Sh "))
            break;
        if (!g_str_has_prefix(*line, ".It ") || g_str_has_prefix(*line, ".It Sy "))
            continue;
        g_auto(GStrv) cells = g_strsplit(*line + std::strlen(".It "), " Ta ", -1);
        if (g_strv_length(cells) != 3) {
            rows.push_back({"<not a row: " + text + ">", "", ""});
            continue;
        }
        rows.push_back({cells[0], cells[1], cells[2]});
    }
    return rows;
}

std::string read_man_page()
{
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(KVS_MAN_PAGE, &contents, &length, &error)) {
        ADD_FAILURE() << error->message;
        return {};
    }
    return std::string(contents, length);
}

void expect_same_rows(const std::vector<TableRow> &checked, const std::vector<TableRow> &reference)
{
    EXPECT_EQ(checked.size(), reference.size());
    for (std::size_t i = 0; i < std::min(checked.size(), reference.size()); i++)
        EXPECT_EQ(checked[i], reference[i]) << "row " << i;
}

struct TableCase {
    const char *name;
    const char *man_page_section;
    std::vector<TableRow> product;
    std::vector<TableRow> expected;
};

void PrintTo(const TableCase &row, std::ostream *os)
{
    *os << row.name;
}

class MappingTable : public testing::TestWithParam<TableCase> {};

TEST_P(MappingTable, EqualsTheExpectedSettings)
{
    expect_same_rows(GetParam().product, GetParam().expected);
}

TEST_P(MappingTable, EqualsTheManPage)
{
    expect_same_rows(man_page_rows(read_man_page(), GetParam().man_page_section),
                     GetParam().product);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, MappingTable,
    testing::Values(TableCase{"common", "Common settings", product_rows(common_mappings),
                              expected_rows(expected_common_settings)},
                    TableCase{"channel", "Channel settings", product_rows(channel_mappings),
                              expected_rows(expected_channel_settings)}),
    [](const testing::TestParamInfo<TableCase> &row) { return std::string(row.param.name); });

} // namespace
