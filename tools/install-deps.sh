#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing.
# Usage: tools/install-deps.sh [--i386] [--vm]
#   --i386 adds the 32-bit build's packages (and a fresh i386 root's),
#   --vm what the virtual server needs
# tools/programs.list names every program these packages must bring; the
# fresh-machine stage of tools/run-tests.sh checks it in a fresh Debian 12
# root.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libtinyxml2-dev libboost-dev libboost-regex-dev libboost-filesystem-dev libboost-system-dev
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
    *) echo "install-deps: unknown option $option" >&2; exit 2 ;;
  esac
done
if [[ -n "$want_vm" ]]; then
  packages+=(qemu-system-x86 qemu-utils fdisk mmdebstrap socat)
fi
if [[ -n "$want_i386" ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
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
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
