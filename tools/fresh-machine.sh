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
#    fuzz build configure, and a fuzz target links with libFuzzer;
#  - there, the real exportfs judges an exports file in a mount namespace of
#    its own (a root entered with plain chroot has no mount at /);
#  - there, the x86_64 stage's tests pass: ctest of the x86_64 tree that the
#    test command built ($NK_OUT/x86_64, brought up to date first and copied
#    in with the project's files at the same paths, so that it is not built
#    twice), or, without such a tree, a build of its own and its ctest.
#
#   tools/fresh-machine.sh
#
# Needs root and mmdebstrap (without them it is skipped, or fails with
# NK_FRESH_MACHINE=yes). The packages downloaded are kept in
# $NK_FRESH_CACHE (default out/fresh-machine/apt-cache, or $NK_OUT/...), so
# that a second run downloads only what changed. NK_JOBS sets the parallel
# jobs of a build or ctest (default: the number of CPUs). Ends with the line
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
  check "the real exportfs judges an exports file in a namespace of its own" \
    bash "$src/tests/model/exportfs_check.sh" "$src/tests/scripts/fixtures/exports"
  jobs=${NK_JOBS:-$(nproc)}
  tree=${NK_FRESH_TREE:-}
  if [[ -z $tree ]]; then
    tree=$build/x86_64
    check "the x86_64 build builds" cmake --build "$tree" -j "$jobs"
  fi
  # At least four tests at once, also on two CPUs: the longest of them mostly
  # wait (for a refresh of the module, for the programs it runs).
  log=$build/ctest-x86_64.log started=$SECONDS
  if ctest --test-dir "$tree" -j "$((jobs < 4 ? 4 : jobs))" --timeout 600 >"$log" 2>&1; then
    pass "the x86_64 stage's tests pass (ctest of $tree, $((SECONDS - started)) s)"
    grep -E 'tests passed' "$log" | sed 's/^/    /'
  else
    fail "the x86_64 stage's tests pass (ctest of $tree, $((SECONDS - started)) s)"
    sed -n '/tests passed/,$p' "$log" | sed 's/^/    /'
    echo "    the failed tests again, with their output:"
    ctest --test-dir "$tree" --rerun-failed --output-on-failure --timeout 600 2>&1 |
      tail -n 200 | sed 's/^/    /'
  fi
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

# The x86_64 tree of the test command, up to date, goes into the root at its
# own path with the project's files (its tests name both by absolute path).
tree=$out/x86_64
inside_env=(NK_JOBS="${NK_JOBS:-$(nproc)}")
if [[ -f $tree/CTestTestfile.cmake ]]; then
  check "the x86_64 tree is up to date (cmake --build $tree)" \
    cmake --build "$tree" -j "${NK_JOBS:-$(nproc)}"
  inside_env+=(NK_FRESH_TREE="$tree")
  cat >"$work/copy-tree.sh" <<EOF
#!/bin/bash
# Copies the project's files and the x86_64 tree into the root \$1, at their paths.
set -euo pipefail
mkdir -p "\$1$root" "\$1$tree"
(cd '$root' && git ls-files -z -c -o --exclude-standard | tar --null -T - -cf -) | tar -C "\$1$root" -xf -
tar -C '$tree' --exclude=./Testing -cf - . | tar -C "\$1$tree" -xf -
EOF
else
  echo "(no x86_64 tree at $tree: the fresh root builds one of its own)"
  printf '#!/bin/bash\ntrue\n' >"$work/copy-tree.sh"
fi

# The project's files as a clone has them (and new ones not yet committed).
(cd "$root" && git ls-files -z -c -o --exclude-standard | tar --null -T - -cf -) |
  tar -C "$work/nkfresh/src" -xf - || fail "copy the project's files"

if ! mapfile -t sources < <("$root/tools/apt-sources.sh"); then
  fail "this machine has no apt sources to make a root from"
fi
hooks=()
[[ -d /usr/share/mmdebstrap/hooks/eatmydata ]] &&
  hooks=(--hook-dir=/usr/share/mmdebstrap/hooks/eatmydata)
# The checks run in the root as an administrator's plain chroot: no mount at
# /, the kernel's device nodes in /dev (mmdebstrap makes only a few: no loop
# devices), /proc and /sys as mmdebstrap mounted them.
cat >"$work/run-inside.sh" <<EOF
#!/bin/bash
set -u
dev=\$1/dev
mounted=()
if mount -t devtmpfs nk-fresh-dev "\$dev"; then
  mounted=("\$dev")
  mkdir -p "\$dev/shm" "\$dev/pts"
  mount -t tmpfs -o mode=1777 nk-fresh-shm "\$dev/shm" && mounted+=("\$dev/shm")
fi
chroot "\$1" env -i PATH=$system_path HOME=/root ${inside_env[*]} bash \
  /tmp/nkfresh/src/tools/fresh-machine.sh --inside /tmp/nkfresh >'$work/results' 2>&1
# What the checks left running in the root (a daemon an installation
# started, a test's child) would keep its /dev busy: it is named and ended.
real=\$(readlink -f "\$1")
for signal in TERM KILL; do
  left=0
  for proc in /proc/[0-9]*; do
    [[ \$(readlink "\$proc/root" 2>/dev/null) == "\$real" ]] || continue
    [[ \$signal == KILL ]] || echo "left running in the root: \${proc#/proc/} \$(tr '\\0' ' ' <"\$proc/cmdline" 2>/dev/null)" >>'$work/left'
    kill -s \$signal "\${proc#/proc/}" 2>/dev/null && left=1
  done
  ((left)) || break
  sleep 2
done
for ((i = \${#mounted[@]} - 1; i >= 0; i--)); do
  umount "\${mounted[i]}" || umount --lazy "\${mounted[i]}"
done
exit 0
EOF
started=$SECONDS
# shellcheck disable=SC2016 # "$1" is the root, expanded by mmdebstrap's hooks
if ((${#sources[@]} > 0)) && mmdebstrap --quiet --variant=minbase --architectures=amd64 \
  --skip=essential/unlink "${hooks[@]}" \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
  --setup-hook="sync-in '$cache' /var/cache/apt/archives" \
  --customize-hook="mkdir -p \"\$1/tmp/nkfresh\" && cp -a '$work/nkfresh/.' \"\$1/tmp/nkfresh/\"" \
  --customize-hook="bash '$work/copy-tree.sh' \"\$1\"" \
  --customize-hook="bash '$work/run-inside.sh' \"\$1\"" \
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
  if [[ -s $work/results ]]; then
    echo "    the checks in the root said:"
    grep '^ok - \|^FAIL - ' "$work/results" | sed 's/^/    /'
  fi
fi
if [[ -s $work/left ]]; then
  echo "(ended after the checks, as they kept the root busy:)"
  sed 's/^/    /' "$work/left"
fi

summary
