#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing.
# Usage: tools/install-deps.sh [--i386] [--vm] | --build-only
#   --i386 adds the 32-bit build's packages (and a fresh i386 root's),
#   --vm what the virtual server needs,
#   --build-only only what building the module and nkhost needs (compiler,
#   cmake, the libraries' headers): none of them starts a service, so
#   tools/run-module.sh --this-machine installs these alone
# tools/programs.list names every program these packages must bring; the
# fresh-machine stage of tools/run-tests.sh checks it in a fresh Debian 12
# root.
#
# When another apt or dpkg holds its locks (an unattended upgrade, a second
# install), it says so and waits for them, at most NK_APT_LOCK_WAIT seconds
# (default 600), then fails with the holder's name; apt-get itself waits as
# long for the locks it takes (DPkg::Lock::Timeout).
set -euo pipefail

build_packages=(
  cmake make g++ pkg-config
  libtinyxml2-dev libboost-dev libboost-regex-dev libboost-filesystem-dev libboost-system-dev
)
packages=(
  "${build_packages[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format shellcheck shfmt jq git
  tgt samba-common-bin nfs-kernel-server
  lintian dpkg-dev mmdebstrap help2man
  clang libclang-rt-14-dev
  util-linux e2fsprogs smartmontools
)
want_i386='' want_vm=''
for option in "$@"; do
  case "$option" in
    --i386) want_i386=1 ;;
    --vm) want_vm=1 ;;
    --build-only)
      (($# == 1)) || { echo "install-deps: --build-only goes alone" >&2; exit 2; }
      packages=("${build_packages[@]}")
      ;;
    *) echo "install-deps: unknown option $option" >&2; exit 2 ;;
  esac
done
if [[ -n "$want_vm" ]]; then
  packages+=(qemu-system-x86 qemu-utils fdisk mmdebstrap socat)
fi
lock_wait=${NK_APT_LOCK_WAIT:-600}
[[ $lock_wait =~ ^[0-9]+$ ]] || { echo "install-deps: NK_APT_LOCK_WAIT is not a number of seconds: $lock_wait" >&2; exit 2; }
# The locks of apt and dpkg (below NK_APT_ROOT, a test's root; unset: /).
apt_locks=(
  "${NK_APT_ROOT:-}/var/lib/dpkg/lock-frontend" "${NK_APT_ROOT:-}/var/lib/dpkg/lock"
  "${NK_APT_ROOT:-}/var/lib/apt/lists/lock" "${NK_APT_ROOT:-}/var/cache/apt/archives/lock"
)

# lock_holder: "PATH (COMMAND, process PID)" of the first lock held, or nothing.
lock_holder() {
  local command pid path lock
  while read -r command pid path; do
    for lock in "${apt_locks[@]}"; do
      if [[ $path == "$lock" ]]; then
        echo "$path ($command, process $pid)"
        return
      fi
    done
  done < <(lslocks --noheadings --raw --output COMMAND,PID,PATH 2>/dev/null)
}

# wait_for_locks: returns once no other apt or dpkg holds a lock; fails after
# $lock_wait seconds.
wait_for_locks() {
  local holder started=$SECONDS said=''
  while holder=$(lock_holder) && [[ -n $holder ]]; do
    if ((SECONDS - started >= lock_wait)); then
      echo "install-deps: another apt or dpkg still holds $holder after ${lock_wait} s; run this again when it has finished (NK_APT_LOCK_WAIT sets the wait)" >&2
      return 1
    fi
    if [[ -z $said ]]; then
      echo "install-deps: waiting for $holder to be released (at most ${lock_wait} s)" >&2
      said=1
    fi
    sleep 2
  done
  [[ -z $said ]] || echo "install-deps: the lock is free, going on after $((SECONDS - started)) s" >&2
}

if [[ -n "$want_i386" ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    wait_for_locks
    dpkg --add-architecture i386
  fi
  packages+=(
    g++-multilib arch-test
    libtinyxml2-dev:i386 libboost-dev:i386 libboost-regex-dev:i386
    libboost-filesystem-dev:i386 libboost-system-dev:i386 libgtest-dev:i386 libgmock-dev:i386
  )
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if (( ${#missing[@]} == 0 )); then
  exit 0
fi
echo "installing: ${missing[*]}" >&2
if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
wait_for_locks
$sudo apt-get -o DPkg::Lock::Timeout="$lock_wait" update -qq
$sudo apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
