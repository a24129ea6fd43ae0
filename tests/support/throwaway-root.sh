# Sourced by the tools that run something in a throwaway copy of a Debian
# root (tools/debian-root makes the copy): its mounts, and removing it.

throwaway_debian_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/debian-root

# The mount points at or below a directory.
mounts_below() {
  awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo
}

# The root as a chroot wants it: bound onto itself (a sandbox in it needs
# "/" to be a mount point), with /proc and a /dev/pts of its own.
mount_root() { # ROOT
  mount --bind "$1" "$1" &&
    mount -t proc proc "$1/proc" &&
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$1/dev/pts"
}

# Unmounts everything below DIR, innermost first, then deletes it; a
# directory that is still mounted is never deleted, so that rm cannot reach
# through a mount into the machine.
remove_tree() { # DIR
  local point
  [ -e "$1" ] || return 0
  while read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point"
  done < <(mounts_below "$1" | sort -r)
  if [ -n "$(mounts_below "$1")" ]; then
    echo "FAIL: still mounted below $1, which is left in place:" >&2
    mounts_below "$1" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# Runs the calling script again (SCRIPT ARGS..., i.e. "$0" "$@") in a mount
# namespace of its own, once, so that no mount it makes is seen by the rest
# of the machine or outlives it, even if it is killed. TAG names the script.
in_own_mount_namespace() { # TAG SCRIPT ARGS...
  [ "${KVS_MOUNT_NAMESPACE:-}" = "$1" ] && return 0
  local tag=$1
  shift
  KVS_MOUNT_NAMESPACE=$tag exec unshare --mount --propagation private "$BASH" "$@"
}

# A fresh copy of the cached root NAME (tools/debian-root NAME, with its
# OPTIONS) in WORK/root, mounted, in $root; WORK is unmounted and deleted
# when the script exits, which it does on any failure here.
throwaway_root() { # NAME WORK OPTIONS...
  local name=$1 started=$SECONDS
  throwaway_work=$2
  root=$throwaway_work/root
  shift 2
  trap throwaway_finish EXIT
  trap 'echo "FAIL: interrupted" >&2; exit 130' INT TERM
  "$throwaway_debian_root" "$name" "$root" "$@" || {
    echo "FAIL: no Debian 12 root (tools/debian-root)" >&2
    exit 1
  }
  mount_root "$root" || {
    echo "FAIL: could not mount the root's /, /proc and /dev/pts" >&2
    exit 1
  }
  echo "root ready in $((SECONDS - started)) s"
}

throwaway_finish() {
  local status=$?
  remove_tree "$throwaway_work" || status=1
  exit "$status"
}
