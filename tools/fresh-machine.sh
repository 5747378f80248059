#!/usr/bin/env bash
# The fresh-machine check: does tools/install-deps.sh alone, on a fresh
# Debian 12 machine, bring everything the test command and the main job use?
#
#  - tools/programs.list matches the scripts (tools/check-programs.sh
#    scripts): every program they call is listed;
#  - in a fresh minimal Debian 12 root (mmdebstrap, variant minbase: the
#    packages of every Debian 12 system and nothing else, from this
#    machine's apt sources) install-deps.sh --i386 --vm runs;
#  - there, every program of the list is installed (check-programs.sh
#    installed);
#  - there, the x86_64 build (with benchmarks), the 32-bit x86 build and the
#    fuzz build configure, and a fuzz target links with libFuzzer.
#
#   tools/fresh-machine.sh
#
# Needs root and mmdebstrap (without them it is skipped, or fails with
# NK_FRESH_MACHINE=yes). The packages downloaded are kept in
# $NK_FRESH_CACHE (default out/fresh-machine/apt-cache, or $NK_OUT/...), so
# that a second run downloads only what changed. Ends with the line
# "N passed, M failed"; exits 0 when nothing failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
system_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# shellcheck source=tools/check-lib.sh
. "$here/check-lib.sh"

# Inside the fresh root: DIR holds the project's files.
if [[ ${1:-} == --inside ]]; then
  src=$2/src
  build=$2/build
  export DEBIAN_FRONTEND=noninteractive
  check "install-deps.sh --i386 --vm in a fresh Debian 12 root" \
    bash "$src/tools/install-deps.sh" --i386 --vm
  check "every program of tools/programs.list is installed" \
    bash "$src/tools/check-programs.sh" installed
  check "the x86_64 build configures, with the benchmarks" \
    cmake -S "$src" -B "$build/x86_64" -DNK_BUILD_BENCHMARKS=ON
  check "the 32-bit x86 build configures" \
    cmake -S "$src" -B "$build/i386" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/i386.cmake"
  check "the fuzz build configures" \
    env CC=clang CXX=clang++ cmake -S "$src" -B "$build/fuzz" -DNK_BUILD_FUZZERS=ON \
    -DNK_SANITIZE=address,undefined -DNK_BUILD_HOST=OFF
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {' \
    '  return 0;' '}' >"$build/probe_fuzzer.cpp"
  check "a fuzz target links with libFuzzer" \
    clang++ -fsanitize=fuzzer,address,undefined -o "$build/probe_fuzzer" "$build/probe_fuzzer.cpp"
  exit 0
fi

if [[ $(id -u) -ne 0 ]] || ! command -v mmdebstrap >/dev/null; then
  # As the package test's fresh roots: skipped unless asked for.
  if [[ ${NK_FRESH_MACHINE:-auto} == yes ]]; then
    fail "a fresh Debian 12 root (needs root and mmdebstrap)"
  else
    echo "skip - a fresh Debian 12 root (needs root and mmdebstrap; NK_FRESH_MACHINE=yes fails instead)"
  fi
  summary
  exit
fi
out=${NK_OUT:-$root/out}
cache=${NK_FRESH_CACHE:-$out/fresh-machine/apt-cache}
work=$(mktemp -d "${TMPDIR:-/tmp}/nk-fresh-machine.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache" "$work/nkfresh/src" "$work/nkfresh/build"

check "tools/programs.list names every program the scripts call" \
  bash "$root/tools/check-programs.sh" scripts

# The project's files as a clone has them (and new ones not yet committed).
(cd "$root" && git ls-files -z -c -o --exclude-standard | tar --null -T - -cf -) |
  tar -C "$work/nkfresh/src" -xf - || fail "copy the project's files"

if ! mapfile -t sources < <("$root/tools/apt-sources.sh"); then
  fail "this machine has no apt sources to make a root from"
fi
hooks=()
[[ -d /usr/share/mmdebstrap/hooks/eatmydata ]] &&
  hooks=(--hook-dir=/usr/share/mmdebstrap/hooks/eatmydata)
started=$SECONDS
# shellcheck disable=SC2016 # "$1" is the root, expanded by mmdebstrap's hooks
if ((${#sources[@]} > 0)) && mmdebstrap --quiet --variant=minbase --architectures=amd64 \
  --skip=essential/unlink "${hooks[@]}" \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
  --setup-hook="sync-in '$cache' /var/cache/apt/archives" \
  --customize-hook="mkdir -p \"\$1/tmp/nkfresh\" && cp -a '$work/nkfresh/.' \"\$1/tmp/nkfresh/\"" \
  --customize-hook="chroot \"\$1\" env -i PATH=$system_path HOME=/root bash \
/tmp/nkfresh/src/tools/fresh-machine.sh --inside /tmp/nkfresh >'$work/results' 2>&1 || true" \
  --customize-hook='chroot "$1" apt-get autoclean -qq' \
  --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
  bookworm /dev/null "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
  pass "make a fresh Debian 12 root and run the checks in it ($((SECONDS - started)) s)"
  while IFS= read -r line; do
    case "$line" in
      "ok - "*) pass "fresh root: ${line#ok - }" ;;
      "FAIL - "*) fail "fresh root: ${line#FAIL - }" ;;
      *) echo "$line" ;;
    esac
  done <"$work/results"
  grep -q '^ok - \|^FAIL - ' "$work/results" || fail "fresh root: the checks ran"
elif ((${#sources[@]} > 0)); then
  fail "make a fresh Debian 12 root and run the checks in it"
  tail -n 30 "$work/mmdebstrap.log" | sed 's/^/    /'
fi

summary
