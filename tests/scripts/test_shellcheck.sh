#!/bin/bash
# Every helper script and every script test passes shellcheck, and dash
# reads the POSIX sh ones.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

if ! command -v shellcheck >/dev/null 2>&1; then
  fail "shellcheck is not installed (Debian package shellcheck)"
  finish
  exit
fi
check() {
  if (cd "$(dirname "$2")" && shellcheck -x -- "$(basename "$2")") >"$OUT" 2>&1; then
    pass "shellcheck: $1 $(basename "$2")"
  else
    fail "shellcheck: $1 $(basename "$2")" "$(head -n 40 "$OUT")"
  fi
}
for f in "$SCRIPTS"/*.sh; do check "helper script" "$f"; done
for f in "$LIB_DIR"/*.sh; do check "script test" "$f"; done
# The scripts /bin/sh runs are read by dash as well (shellcheck took them as
# POSIX sh above).
for f in "$SCRIPTS"/*.sh; do
  [[ $(head -n 1 "$f") == '#!/bin/sh' ]] || continue
  if dash -n "$f" 2>"$OUT"; then
    pass "dash reads $(basename "$f")"
  else
    fail "dash reads $(basename "$f")" "$(head -n 10 "$OUT")"
  fi
done
finish
