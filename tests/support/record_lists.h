#pragma once

// What a run logged against what it should have, record by record, for the
// GoogleTest side of every kind of test: the installed command's lines
// (command_log::Line) and the unit tests' captured records (LogRecord). A
// failure names the first record that differs, by its index, with the one
// expected and the one that came, then the lengths of both lists. Printed
// whole, a list stops at GoogleTest's 32nd element, and two long lists that
// differ past there print alike. A record prints with its own PrintTo.
//
// A predicate-formatter, got first as with EXPECT_EQ:
//     EXPECT_PRED_FORMAT2(record_lists::same, lines_of(result), expected) << "context";

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace record_lists {

// As same, with matches(got, expected) telling whether a record that came is
// the one expected: for an expectation that stands for a text no test can
// know in full.
template <typename Record, typename Matches>
testing::AssertionResult same_by(const char *got_text, const char *expected_text,
                                 const std::vector<Record> &got,
                                 const std::vector<Record> &expected, Matches matches)
{
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && matches(got[i], expected[i]))
        i++;
    if (i == got.size() && i == expected.size())
        return testing::AssertionSuccess();
    const auto record_at = [i](const std::vector<Record> &records) {
        return i < records.size() ? testing::PrintToString(records[i])
                                  : std::string("none, the list ends before it");
    };
    return testing::AssertionFailure()
           << "Expected equal record lists:\n"
           << "  " << got_text << "\n"
           << "  " << expected_text << "\n"
           << "The first that differs is record " << i << " (from 0):\n"
           << "  expected: " << record_at(expected) << "\n"
           << "  got:      " << record_at(got) << "\n"
           << "Lengths: got " << got.size() << ", expected " << expected.size();
}

template <typename Record>
testing::AssertionResult same(const char *got_text, const char *expected_text,
                              const std::vector<Record> &got, const std::vector<Record> &expected)
{
    return same_by(got_text, expected_text, got, expected, std::equal_to<Record>());
}

} // namespace record_lists
