/*
 * Finds a settings row by its exact master key, searching the common settings before the channel
 * ones, so a common row would win a shared key.
 */
#include "expected_settings.h"

#include <cstring>

const ExpectedSetting *find_expected_setting(const char *master_key)
{
    for (const ExpectedSetting &row : expected_common_settings)
        if (std::strcmp(row.master_key, master_key) == 0)
            return &row;
    for (const ExpectedSetting &row : expected_channel_settings)
        if (std::strcmp(row.master_key, master_key) == 0)
            return &row;
    return nullptr;
}
