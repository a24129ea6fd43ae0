/*
 * Checks how a GLib log level word, which may mix level bits and flags, becomes a syslog priority.
 * Each table row runs as its own test, named after the row. The rows pin that debug yields to
 * error, critical and warning but beats info, and that flags leave the result unchanged.
 */
#include "syslog_sink.h"

#include <gtest/gtest.h>
#include <syslog.h>

namespace {

struct LevelCase {
    const char *name;
    // An integer, so a row can hold OR-ed bits; the test casts it back to the enum.
    unsigned level;
    int priority;
};

// Found by argument-dependent lookup, so it must stay in the namespace of LevelCase.
void PrintTo(const LevelCase &row, std::ostream *os)
{
    *os << row.name;
}

class PriorityForLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(PriorityForLevel, MapsToSyslogPriority)
{
    EXPECT_EQ(syslog_priority_for_level(static_cast<GLogLevelFlags>(GetParam().level)),
              GetParam().priority);
}

// Row names must be unique, as they become test names.
INSTANTIATE_TEST_SUITE_P(
    LevelWords, PriorityForLevel,
    testing::Values(
        LevelCase{"error", G_LOG_LEVEL_ERROR, LOG_ERR},
        LevelCase{"critical", G_LOG_LEVEL_CRITICAL, LOG_ERR},
        LevelCase{"error_fatal", G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, LOG_ERR},
        LevelCase{"critical_and_debug", G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_DEBUG, LOG_ERR},
        LevelCase{"warning", G_LOG_LEVEL_WARNING, LOG_WARNING},
        LevelCase{"warning_and_debug", G_LOG_LEVEL_WARNING | G_LOG_LEVEL_DEBUG, LOG_WARNING},
        LevelCase{"warning_recursion", G_LOG_LEVEL_WARNING | G_LOG_FLAG_RECURSION, LOG_WARNING},
        LevelCase{"debug", G_LOG_LEVEL_DEBUG, LOG_DEBUG},
        LevelCase{"debug_fatal", G_LOG_LEVEL_DEBUG | G_LOG_FLAG_FATAL, LOG_DEBUG},
        LevelCase{"info_and_debug", G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG, LOG_DEBUG},
        LevelCase{"message", G_LOG_LEVEL_MESSAGE, LOG_INFO},
        LevelCase{"info", G_LOG_LEVEL_INFO, LOG_INFO},
        LevelCase{"info_recursion", G_LOG_LEVEL_INFO | G_LOG_FLAG_RECURSION, LOG_INFO},
        LevelCase{"flags_only", G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION, LOG_INFO},
        LevelCase{"no_bits", 0u, LOG_INFO},
        LevelCase{"user_level", 1u << G_LOG_LEVEL_USER_SHIFT, LOG_INFO}),
    [](const testing::TestParamInfo<LevelCase> &row) { return std::string(row.param.name); });

} // namespace
