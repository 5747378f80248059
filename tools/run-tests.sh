#!/usr/bin/env bash
# Installs what is missing, then runs the whole test suite:
#   - a clang-format check of the committed sources;
#   - four builds, each with its tests (ctest): x86_64, 32-bit x86,
#     AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer;
#   - the fuzz targets, each for a fixed number of runs (fuzz/run.sh);
#   - the Debian packages of the x86_64 and i386 builds, installed into fresh
#     roots (packaging/test-packages.sh);
#   - a fresh machine: install-deps.sh with every option in a fresh Debian 12
#     root brings every program the scripts call (tools/fresh-machine.sh);
#   - the real system: a virtual Debian server with slot disks, where the
#     module publishes storage and real clients use it (vm/test.sh).
# Build trees go to out/ (NK_OUT overrides).
# Usage: tools/run-tests.sh [STAGE ...], stages x86_64 i386 asan tsan fuzz
#        packages fresh-machine vm vm-realstate vm-faults-ci vm-scale vm-faults
#        (default: all but vm-scale and vm-faults, in that order; those two
#        run when named, to keep the default run within an hour on two
#        cores). vm-* are the virtual server's suites besides the default one
#        (vm/test.sh --suite): vm-faults-ci makes five of the ten power cuts,
#        vm-faults all ten, vm-scale 24 disks with 96 volumes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${NK_OUT:-$root/out}
jobs=$(nproc)

stages=("$@")
if ((${#stages[@]} == 0)); then
  stages=(x86_64 i386 asan tsan fuzz packages fresh-machine vm vm-realstate vm-faults-ci)
fi
options=()
for stage in "${stages[@]}"; do
  case "$stage" in
    i386 | packages) options+=(--i386) ;;
    vm | vm-*) options+=(--vm) ;;
  esac
done
tools/install-deps.sh "${options[@]}"
mkdir -p "$out"

echo "== format check"
mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || true)
if ((${#sources[@]} > 0)); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

build_and_test() {
  local build=$1
  local args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr)
  case "$build" in
    x86_64) args+=(-DNK_BUILD_BENCHMARKS=ON) ;;
    i386) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake") ;;
    asan) args=(-DCMAKE_BUILD_TYPE=Debug "-DNK_SANITIZE=address,undefined") ;;
    tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DNK_SANITIZE=thread) ;;
  esac
  echo "== $build build"
  cmake -S "$root" -B "$out/$build" "${args[@]}" >"$out/$build-configure.log" 2>&1 ||
    { cat "$out/$build-configure.log"; return 1; }
  cmake --build "$out/$build" -j "$jobs"
  echo "== $build tests"
  (
    case "$build" in
      asan) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
      tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
    esac
    ctest --test-dir "$out/$build" -j "$jobs" --output-on-failure --timeout 600
  )
}

run_started=$SECONDS
for stage in "${stages[@]}"; do
  stage_started=$SECONDS
  case "$stage" in
    x86_64 | i386 | asan | tsan) build_and_test "$stage" ;;
    fuzz)
      if [[ -f fuzz/run.sh ]]; then
        echo "== fuzz targets"
        NK_FUZZ_OUT="$out/fuzz" bash fuzz/run.sh
      fi
      ;;
    packages)
      echo "== Debian packages"
      # Packages the trees built and tested above when they are there.
      reuse=()
      [[ -f "$out/x86_64/CMakeCache.txt" ]] && reuse+=("NK_PKG_TREE_AMD64=$out/x86_64")
      [[ -f "$out/i386/CMakeCache.txt" ]] && reuse+=("NK_PKG_TREE_I386=$out/i386")
      # The package check inside the virtual server (one more boot) runs with
      # NK_PKG_VM=yes; the vm stage checks the module on that server.
      env "${reuse[@]}" NK_PKG_OUT="$out/packages" NK_PKG_VM="${NK_PKG_VM:-no}" \
        bash packaging/test-packages.sh
      ;;
    fresh-machine)
      echo "== fresh machine (install-deps.sh in a fresh Debian 12 root)"
      NK_OUT="$out" bash tools/fresh-machine.sh
      ;;
    vm)
      echo "== real system (virtual server)"
      bash vm/test.sh
      ;;
    vm-faults | vm-faults-ci | vm-realstate | vm-scale)
      echo "== real system (virtual server), suite ${stage#vm-}"
      bash vm/test.sh --suite "${stage#vm-}"
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
  echo "== $stage: $((SECONDS - stage_started)) s"
done
echo "== all stages passed in $((SECONDS - run_started)) s"
