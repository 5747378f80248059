# testlib.sh - helpers shared by the tests of the helper scripts (sourced).
#
# Each test runs the scripts on a temporary root tree (NK_SYSTEM_ROOT) and
# counts its cases; finish prints "N passed, M failed" and sets the exit code.
# shellcheck shell=bash

set -u
export LC_ALL=C

LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SCRIPTS=${NK_SCRIPTS_DIR:-$(cd "$LIB_DIR/../../scripts" && pwd)}
# shellcheck disable=SC2034 # used by the tests that source this file
FIX=$LIB_DIR/fixtures
# shellcheck disable=SC2034
CAPTURES=$(cd "$LIB_DIR/../fixtures/debian12-tools" && pwd)
PASSED=0
FAILED=0
SKIPPED=0
ROOTS=0
MOUNTED=()
LOOPS=()
WORK=$(mktemp -d "${TMPDIR:-/tmp}/nk-script-test.XXXXXX") || exit 1
ERR=$WORK/stderr
OUT=$WORK/stdout

cleanup() {
  local i
  for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
    if mountpoint -q -- "${MOUNTED[i]}" 2>/dev/null; then umount -- "${MOUNTED[i]}" 2>/dev/null || umount -l -- "${MOUNTED[i]}"; fi
  done
  for i in "${LOOPS[@]}"; do losetup -d "$i" 2>/dev/null; done
  if findmnt -rn -o TARGET 2>/dev/null | grep -q -F -- "$WORK"; then
    printf 'warning: something is still mounted under %s; not removing it\n' "$WORK" >&2
    return
  fi
  # Mount points the scripts made immutable.
  chattr -R -i -- "$WORK" 2>/dev/null
  rm -rf --one-file-system -- "$WORK"
}
trap cleanup EXIT

# new_root: a fresh system root with the usual directories; sets R and
# exports NK_SYSTEM_ROOT.
new_root() {
  ROOTS=$((ROOTS + 1))
  R=$WORK/root$ROOTS
  mkdir -p "$R"/etc/samba "$R"/etc/tgt/conf.d "$R"/proc "$R"/run "$R"/var/lib/nfs "$R"/mnt/zorv "$R"/dev/disk/by-slot
  export NK_SYSTEM_ROOT=$R
}

pass() {
  PASSED=$((PASSED + 1))
  printf 'ok   %s\n' "$1"
}

fail() {
  FAILED=$((FAILED + 1))
  printf 'FAIL %s\n' "$1"
  shift
  if (($#)); then printf '     %s\n' "$@"; fi
}

skip() {
  SKIPPED=$((SKIPPED + 1))
  printf 'skip %s\n' "$1"
}

# helper SCRIPT ARGS...: runs a helper script as the host does (by the shell
# its first line names).
helper() {
  local s=$1
  shift
  "$SCRIPTS/$s" "$@"
}

# run SCRIPT ARGS...: helper, with stdout in $OUT and stderr in $ERR.
run() {
  helper "$@" >"$OUT" 2>"$ERR"
}

# expect_ok NAME SCRIPT ARGS...
expect_ok() {
  local name=$1
  shift
  if run "$@"; then pass "$name"; else fail "$name" "exit $?: $(head -c 600 "$ERR")"; fi
}

# expect_refused NAME SCRIPT ARGS...: non-zero exit and a message on stderr.
expect_refused() {
  local name=$1 rc=0
  shift
  run "$@" || rc=$?
  if ((rc == 0)); then
    fail "$name" "exit 0, expected a refusal"
  elif [[ ! -s $ERR ]]; then
    fail "$name" "exit $rc without a message on stderr"
  else
    pass "$name"
  fi
}

# expect_same NAME EXPECTED-FILE ACTUAL-FILE
expect_same() {
  if cmp -s -- "$2" "$3"; then
    pass "$1"
  else
    fail "$1" "files differ:" "$(diff -- "$2" "$3" | head -n 30)"
  fi
}

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1" "expected: $(printf '%q' "$2")" "actual:   $(printf '%q' "$3")"
  fi
}

# expect_true NAME COMMAND...: the command succeeds.
expect_true() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name" "failed: $*"; fi
}

# snapshot DIR: a listing of every file below DIR with its checksum, owner and
# mode, to show that nothing was written.
snapshot() {
  (cd "$1" && find . -type f -printf '%p %U:%G %m ' -exec md5sum {} \; | sort)
}

# path_without TOOL: a PATH that offers every program of the current PATH
# except TOOL.
path_without() {
  local bin=$WORK/without-$1 dir
  if [[ ! -d $bin ]]; then
    mkdir -p "$bin"
    local IFS=:
    for dir in $PATH; do
      [[ -d $dir ]] || continue
      ln -s -t "$bin" -- "$dir"/* 2>/dev/null
    done
    rm -f -- "${bin:?}/$1"
  fi
  printf '%s' "$bin"
}

# tgt_stub: a directory holding a tgt-admin that answers "-s" with the file
# named by NK_TEST_TGT_SHOW (fails like a stopped daemon when it is unset) and
# hands every other call to the real tgt-admin. Sets STUB_BIN.
tgt_stub() {
  STUB_BIN=$WORK/stub-bin
  local real
  real=$(command -v tgt-admin) || real=/usr/sbin/tgt-admin
  mkdir -p "$STUB_BIN"
  cat >"$STUB_BIN/tgt-admin" <<EOF
#!/bin/bash
if [[ \${1-} == -s ]]; then
  if [[ -z \${NK_TEST_TGT_SHOW-} ]]; then
    echo "tgtadm: failed to send request hdr to tgt daemon, Transport endpoint is not connected" >&2
    exit 107
  fi
  exec cat -- "\$NK_TEST_TGT_SHOW"
fi
exec "$real" "\$@"
EOF
  chmod +x "$STUB_BIN/tgt-admin"
}

is_root() { (($(id -u) == 0)); }

finish() {
  if ((SKIPPED)); then
    printf '%d passed, %d failed, %d skipped\n' "$PASSED" "$FAILED" "$SKIPPED"
  else
    printf '%d passed, %d failed\n' "$PASSED" "$FAILED"
  fi
  ((FAILED == 0))
}
