#!/usr/bin/env bash
# Installs what is missing, then builds and tests the module four times:
# x86_64, 32-bit x86, AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer. Build trees go to out/ (NK_OUT overrides).
# Usage: tools/run-tests.sh [x86_64|i386|asan|tsan ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${NK_OUT:-$root/out}
jobs=$(nproc)

builds=("$@")
if (( ${#builds[@]} == 0 )); then
  builds=(x86_64 i386 asan tsan)
fi
need_i386=
for build in "${builds[@]}"; do
  [[ "$build" == i386 ]] && need_i386=--i386
done
tools/install-deps.sh $need_i386

mkdir -p "$out"
echo "== format check"
mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || true)
if (( ${#sources[@]} > 0 )); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

for build in "${builds[@]}"; do
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  case "$build" in
    x86_64) args+=(-DNK_BUILD_BENCHMARKS=ON) ;;
    i386) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake") ;;
    asan) args=(-DCMAKE_BUILD_TYPE=Debug -DNK_SANITIZE=address,undefined) ;;
    tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DNK_SANITIZE=thread) ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
  echo "== $build build"
  cmake -S "$root" -B "$out/$build" "${args[@]}" >"$out/$build-configure.log" 2>&1 ||
    { cat "$out/$build-configure.log"; exit 1; }
  cmake --build "$out/$build" -j "$jobs"
  echo "== $build tests"
  case "$build" in
    asan) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
    tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
  esac
  ctest --test-dir "$out/$build" -j "$jobs" --output-on-failure --timeout 600
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
done
