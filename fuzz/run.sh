#!/bin/bash
# Builds the fuzz targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a fixed number of executions, starting from its checked-in
# seed corpus. Prints one line per target and "N passed, M failed" at the end;
# exits non-zero when a target failed.
#
#   bash fuzz/run.sh                 # every target
#   bash fuzz/run.sh xml_request     # some of them
#
# Environment: NK_FUZZ_BUILD (build directory, default build-fuzz),
# NK_FUZZ_WORK (where the runs keep their corpora and findings, default
# $NK_FUZZ_BUILD/fuzz-work), NK_FUZZ_JOBS (targets run at once, default 2), NK_FUZZ_SCALE (multiplies
# every number of executions, default 1), NK_FUZZ_SEED (default 1; "random"
# lets libFuzzer choose). fuzz/dict/TARGET.dict, when there is one, gives the
# target's words to libFuzzer. A failing input is kept as
# $NK_FUZZ_WORK/TARGET/crash-* (or leak-*, timeout-*), with the
# fuzzer's report in TARGET.log beside it.
set -u
cd "$(dirname "$0")/.."
SOURCE=$PWD
BUILD=${NK_FUZZ_BUILD:-$SOURCE/build-fuzz}
JOBS=${NK_FUZZ_JOBS:-2}
SCALE=${NK_FUZZ_SCALE:-1}
SEED=${NK_FUZZ_SEED:-1}
WORK=${NK_FUZZ_WORK:-$BUILD/fuzz-work}

# Executions per target: about fifteen seconds each on one core.
declare -A RUNS=(
  [block_rows]=60000
  [channel_inbound]=150000
  [config_files]=40000
  [exportfs]=60000
  [findmnt]=150000
  [fstab_listing]=200000
  [smb_conf]=100000
  [targets_listing]=200000
  [tgt_admin_show]=150000
  [xml_request]=4000
)

if (($# > 0)); then TARGETS=("$@"); else mapfile -t TARGETS < <(printf '%s\n' "${!RUNS[@]}" | sort); fi
for t in "${TARGETS[@]}"; do
  [[ -n ${RUNS[$t]+x} ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
done

command -v clang++ >/dev/null || { echo "clang++ is not installed" >&2; exit 2; }
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$SOURCE" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNK_BUILD_FUZZERS=ON -DNK_SANITIZE=address,undefined -DNK_BUILD_HOST=OFF >"$BUILD.configure.log" 2>&1 ||
    { cat "$BUILD.configure.log"; exit 2; }
fi
cmake --build "$BUILD" --target fuzzers -j"$(nproc)" >"$BUILD.build.log" 2>&1 ||
  { tail -50 "$BUILD.build.log"; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run TARGET: one fuzzing run in its own work directory; the checked-in corpus
# is read, never written.
run() {
  local t=$1 work=$WORK/$1
  local runs=$((RUNS[$t] * SCALE)) seed=()
  rm -rf -- "$work"
  mkdir -p -- "$work/corpus"
  [[ $SEED == random ]] || seed=(-seed="$SEED")
  [[ ! -f $SOURCE/fuzz/dict/$t.dict ]] || seed+=(-dict="$SOURCE/fuzz/dict/$t.dict")
  local start=$SECONDS
  if (cd "$work" && "$BUILD/fuzz/${t}_fuzzer" -runs="$runs" "${seed[@]}" -max_len=8192 -timeout=30 \
    -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$SOURCE/fuzz/corpus/$t" \
    >"$work/$t.log" 2>&1); then
    echo "PASS $t: $runs executions in $((SECONDS - start)) s"
  else
    echo "FAIL $t: see $work/$t.log"
    grep -m1 -E 'ERROR|runtime error|deadly signal' "$work/$t.log" | sed 's/^/     /'
    ls "$work" | grep -E '^(crash|leak|timeout|oom)-' | sed "s|^|     input: $work/|"
  fi
}

export -f run
export BUILD SOURCE SCALE SEED WORK
RESULTS=$(for t in "${TARGETS[@]}"; do
  printf '%s %s\n' "$t" "${RUNS[$t]}"
done | xargs -P "$JOBS" -L 1 bash -c 'declare -A RUNS=(["$0"]=$1); run "$0"')
printf '%s\n' "$RESULTS"
passed=$(grep -c '^PASS' <<<"$RESULTS")
failed=$(grep -c '^FAIL' <<<"$RESULTS")
echo "$passed passed, $failed failed"
((failed == 0))
