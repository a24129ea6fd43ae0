#include "sandbox.h"

#include <gtest/gtest.h>

namespace {

struct UidMapCase {
    const char *name;
    const char *uid_map;
    bool may_be_host;
};

void PrintTo(const UidMapCase &row, std::ostream *os)
{
    *os << row.name;
}

// Where "/" is not a mount point, the sandbox mounts on the chroot's mount,
// which may be shared with the host's "/" unless the user namespace is a
// builder's: every doubt must read as the host's.
class HostUserNamespace : public testing::TestWithParam<UidMapCase> {};

TEST_P(HostUserNamespace, ReadsFromUidMap)
{
    EXPECT_EQ(sandbox::may_be_host_user_namespace(GetParam().uid_map), GetParam().may_be_host);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, HostUserNamespace,
    testing::Values(
        // The host's map, as the kernel writes it (columns padded with spaces)
        // and bare.
        UidMapCase{"host", "         0          0 4294967295\n", true},
        UidMapCase{"host_unpadded", "0 0 4294967295", true},
        // Nothing to tell a builder's namespace by.
        UidMapCase{"unreadable", "", true},
        UidMapCase{"not_a_map", "uid_map: no such file\n", true},
        UidMapCase{"truncated", "         0          0\n", true},
        // Builders' maps.
        UidMapCase{"root_onto_root_alone", "         0          0          1\n", false},
        UidMapCase{"subordinate_range", "         0     100000      65536\n", false},
        UidMapCase{"two_extents",
                   "         0       1000          1\n"
                   "         1     100000      65536\n",
                   false}),
    [](const testing::TestParamInfo<UidMapCase> &row) { return std::string(row.param.name); });

} // namespace
