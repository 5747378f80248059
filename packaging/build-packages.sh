#!/usr/bin/env bash
# Builds the Debian packages of the module with CPack.
#
#   packaging/build-packages.sh [amd64|i386 ...]    (default: both)
#
# amd64 is built in build-pkg, i386 (the 32-bit x86 build, cmake/i386.cmake)
# in build-pkg32; NK_PKG_OUT puts both trees elsewhere. The packages land in
# <tree>/packages/: networkstorage_<version>_<arch>.deb (module, scripts, udev
# rule, working directory, nkhost) and networkstorage-dev_<version>_<arch>.deb
# (host interface header, pkg-config file). The last lines printed are the
# paths of the packages built.
#
# NK_PKG_TREE_AMD64 / NK_PKG_TREE_I386 name an existing build tree (configured
# with -DCMAKE_INSTALL_PREFIX=/usr) to package instead of configuring a new
# one: the test run packages the trees it has just built and tested.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

arches=("$@")
if ((${#arches[@]} == 0)); then
  arches=(amd64 i386)
fi

built=()
for arch in "${arches[@]}"; do
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DNK_BUILD_TESTS=OFF)
  case "$arch" in
    amd64) tree=${NK_PKG_OUT:+$NK_PKG_OUT/amd64} tree=${tree:-$root/build-pkg} ;;
    i386)
      tree=${NK_PKG_OUT:+$NK_PKG_OUT/i386} tree=${tree:-$root/build-pkg32}
      args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake")
      ;;
    *)
      echo "build-packages: unknown architecture '$arch' (amd64 or i386)" >&2
      exit 2
      ;;
  esac
  reuse=
  case "$arch" in
    amd64) reuse=${NK_PKG_TREE_AMD64:-} ;;
    i386) reuse=${NK_PKG_TREE_I386:-} ;;
  esac
  if [[ -n "$reuse" ]]; then
    tree=$reuse
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)
    if [[ "$prefix" != /usr ]]; then
      echo "build-packages: $tree is not configured for /usr (it has '$prefix')" >&2
      exit 1
    fi
  fi
  mkdir -p "$(dirname "$tree")"
  echo "build-packages: $arch in $tree" >&2
  if [[ -z "$reuse" ]]; then
    cmake -S "$root" -B "$tree" "${args[@]}" >"$tree.configure.log" 2>&1 ||
      { cat "$tree.configure.log" >&2; exit 1; }
  fi
  cmake --build "$tree" -j "$jobs" >"$tree.build.log" 2>&1 ||
    { tail -50 "$tree.build.log" >&2; exit 1; }
  rm -rf "$tree/packages"
  (cd "$tree" && cpack -G DEB >"$tree.cpack.log" 2>&1) ||
    { cat "$tree.cpack.log" >&2; exit 1; }
  for deb in "$tree"/packages/*.deb; do
    built+=("$deb")
  done
done
printf '%s\n' "${built[@]}"
