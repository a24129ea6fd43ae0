#pragma once

// Which user and group IDs this process's user namespace maps. Where it maps
// root alone (a rootless build, `unshare -r`, a container without
// subordinate IDs), no file can be given to another owner: chown fails with
// EINVAL. A test that needs another owner skips there, saying so, and runs
// everywhere else. Free of any test framework, save the skip macro below.

#include <sys/types.h>

#include <string>

namespace id_map {

// Whether id lies in an extent of map, the text of /proc/self/uid_map or
// gid_map (one extent a line: the first ID inside, the first outside, the
// count). False for a text that is not such a map.
bool contains(const std::string &map, unsigned long id);

// Why uid:gid cannot own a file in a namespace with these maps, or "" when
// both are mapped or a map is not one (then nothing is known, and the test
// runs). The reason names the first ID that is not mapped and the map it was
// looked for in, on one line:
//   uid 1000 is not mapped in this user namespace (/proc/self/uid_map: 0 0 1)
// tools/e2e-passed reads it in a package build's log and looks for the ID in
// that map again: keep the two in step.
std::string why_unmapped(uid_t uid, gid_t gid, const std::string &uid_map,
                         const std::string &gid_map);

// The same for this process: its /proc/self/uid_map and gid_map.
std::string why_unmapped(uid_t uid, gid_t gid);

} // namespace id_map

// In a GoogleTest test (or a function it calls, which must then check
// IsSkipped()): skips it with why_unmapped's reason where uid:gid cannot own
// a file here.
#define KVS_SKIP_UNLESS_MAPPED(uid, gid)                                                           \
    do {                                                                                           \
        const std::string kvs_why_unmapped = id_map::why_unmapped(uid, gid);                       \
        if (!kvs_why_unmapped.empty())                                                             \
            GTEST_SKIP() << kvs_why_unmapped;                                                      \
    } while (false)
