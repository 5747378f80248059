#!/bin/bash
# A mount namespace for a test's own mounts, where this machine allows one.
# Sourced; nk_mount_namespace DIR sets the array NK_UNSHARE_MOUNT to the
# options of unshare that give a command a mount namespace whose mounts below
# DIR reach no other namespace, and returns 0; where there is none it returns
# 1 with the reason in NK_UNSHARE_REASON. It probes once per shell.
#
# Where / is a mount point (a machine, a container), unshare makes every
# mount of the new namespace private: "--propagation private". In a root
# entered with plain chroot, / is a directory inside a mount that lies
# outside the root, whose propagation unshare cannot change ("cannot change
# root filesystem propagation"). There the new namespace keeps what it
# inherits, "--propagation unchanged", which is safe only when the mount that
# holds DIR shares its mounts with no other namespace. A bind mount of a new
# directory below DIR shows that: it joins the peer group of a shared mount
# ("shared:N" in /proc/self/mountinfo). The probe's mount is undone at once,
# and with it any copy a shared mount made of it.
#
# Run as "mount_namespace.sh --probe DIR" (inside the namespace) it is that
# probe: exit 0 when DIR's mount is not shared.

if [[ ${1-} == --probe ]]; then
  dir=$2
  mount --bind "$dir" "$dir" || exit 3
  shared=unknown
  # Fields: id, parent, device, root, mount point, options, optional fields
  # up to "-". The probe's path has no character that mountinfo escapes.
  while read -r -a field; do
    [[ ${field[4]} == "$dir" ]] || continue
    shared=0
    for ((i = 6; i < ${#field[@]}; i++)); do
      [[ ${field[i]} != - ]] || break
      [[ ${field[i]} != shared:* ]] || shared=1
    done
  done </proc/self/mountinfo
  umount "$dir"
  case $shared in
    0) exit 0 ;;
    1) exit 4 ;;
    *) exit 5 ;;
  esac
fi

NK_MOUNT_NAMESPACE_SELF=${BASH_SOURCE[0]}

# shellcheck disable=SC2034 # NK_UNSHARE_MOUNT is for the scripts that source this

nk_mount_namespace() {
  if [[ -n ${NK_UNSHARE_PROBED-} ]]; then
    [[ -z ${NK_UNSHARE_REASON-} ]]
    return
  fi
  NK_UNSHARE_PROBED=1
  NK_UNSHARE_REASON=
  NK_UNSHARE_MOUNT=()
  if ! command -v unshare >/dev/null 2>&1; then
    NK_UNSHARE_REASON="unshare is not installed"
    return 1
  fi
  if unshare --mount --propagation private true 2>/dev/null; then
    NK_UNSHARE_MOUNT=(--mount --propagation private)
    return 0
  fi
  local probe rc=0
  if ! probe=$(mktemp -d "$1/nk-propagation.XXXXXX" 2>/dev/null); then
    NK_UNSHARE_REASON="no mount namespace: cannot make a directory in $1"
    return 1
  fi
  unshare --mount --propagation unchanged bash "$NK_MOUNT_NAMESPACE_SELF" --probe "$probe" \
    2>/dev/null || rc=$?
  rmdir "$probe"
  case $rc in
    0) NK_UNSHARE_MOUNT=(--mount --propagation unchanged) ;;
    4) NK_UNSHARE_REASON="no private mount namespace: / is no mount point here (a chroot) and the mount that holds $1 shares its mounts with the system's" ;;
    5) NK_UNSHARE_REASON="no private mount namespace: / is no mount point here (a chroot) and /proc/self/mountinfo does not say whether the mount that holds $1 is shared" ;;
    *) NK_UNSHARE_REASON="no mount namespace can be made here (unshare --mount fails)" ;;
  esac
  [[ -z $NK_UNSHARE_REASON ]]
}
