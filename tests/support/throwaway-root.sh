# Sourced by the tools that run something in a throwaway copy of a Debian
# root (tools/debian-root makes the copy): its mounts, and removing it.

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
