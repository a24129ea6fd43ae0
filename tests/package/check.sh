# shellcheck shell=bash disable=SC2034 # the variables are for the check that sources it
# Sourced first by each bash check of the packages (tests/package/NAME-check):
# what they all start with. No -e: a check runs every step it can and counts
# the failures itself. A check works in build/NAME/ ($work), its own whatever
# it holds.
#
# Exit status 77 is a skip, as for the suites: not root, or a tool missing
# (scripts/install-deps packaging installs them). Under CI=true the test
# runner fails on it instead.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# As root a check runs as the first process of a mount and PID namespace of
# its own (tools/in-namespace), tied to whoever started it: killed, even
# alone (kill PID, the OOM killer, a runner that signals only its child),
# it takes with it every step it started, the builds, the roots being
# packed and lintian among them, and whatever was mounted for it. Its /proc
# is the namespace's, which the tools inside that map user IDs need.
if [ "$(id -u)" -eq 0 ] && [ "${KVS_CONTAINED_CHECK:-}" != "$0" ]; then
  KVS_CONTAINED_CHECK=$0 exec "$top/tools/in-namespace" --proc -- "$0" "$@"
fi
# shellcheck source=tests/support/figure.sh
. "$top/tests/support/figure.sh"
name=kestrune-video-sync
native=$(dpkg --print-architecture)
check=$(basename "$0" -check)
work=$top/build/$check

# needs_root WHAT: skips the check unless it runs as root, which WHAT needs.
needs_root() {
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: $check needs root ($1)"; exit 77; }
}
# needs TOOL...: skips the check unless every TOOL is installed.
needs() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "SKIP: $check: no $tool (scripts/install-deps packaging)"; exit 77; }
  done
}
# fresh_work: $work emptied (tools/remove-tree: never through a mount).
fresh_work() {
  "$top/tools/remove-tree" "$work" && mkdir -p "$work" || exit 1
}
# debian_root NAME COPY OPTION...: tools/debian-root's Debian 12 root, its
# log in $work/root.log; without it the check cannot run, and fails. A wait
# for another run's root is said on the check's output too, as it happens.
debian_root() {
  "$top/tools/debian-root" "$@" 2>&1 | tee "$work/root.log" | { grep --line-buffered '^debian-root: waiting ' >&2 || true; }
  [ "${PIPESTATUS[0]}" -eq 0 ] && return 0
  tail -20 "$work/root.log" >&2
  echo "FAIL: no Debian 12 root (tools/debian-root $1; log: $work/root.log)" >&2
  exit 1
}
# joined ITEM...: the items as one figure's value, "a, b, c".
joined() {
  local list
  list=$(printf '%s, ' "$@")
  echo "${list%, }"
}
