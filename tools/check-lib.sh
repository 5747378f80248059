# shellcheck shell=bash
# The counted checks of the test scripts, sourced by them: pass NAME and
# fail NAME print "ok - NAME" or "FAIL - NAME" and count; check NAME
# COMMAND... runs the command and passes or fails with its time, showing the
# end of its output when it fails; summary prints "N passed, M failed" and
# returns 1 when something failed.
passed=0
failed=0

pass() {
  echo "ok - $1"
  passed=$((passed + 1))
}

fail() {
  echo "FAIL - $1"
  failed=$((failed + 1))
}

check() {
  local name=$1 started=$SECONDS log
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/nk-check.XXXXXX")
  if "$@" >"$log" 2>&1; then
    pass "$name ($((SECONDS - started)) s)"
  else
    fail "$name ($((SECONDS - started)) s)"
    tail -n 40 "$log" | sed 's/^/    /'
  fi
  rm -f "$log"
}

summary() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}
