#!/usr/bin/env bash
# vm/guest/fold-parameters.sh, which shortens the demo's status tables: a
# parameter block of several lines is shown the first time and when it
# changed, else it is one line; everything else passes unchanged.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nk-fold.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=../check-lib.sh
. "$here/../check-lib.sh"

table() {
  printf 'Disks\n  slot 3  sdb\n  tgt parameters: (none)\n  Samba parameters:\n'
  printf '    workgroup = %s\n    server string = demo\nVolumes\n  3.1  samba\n' "$1"
}
fold() { bash "$here/../../vm/guest/fold-parameters.sh" "$work/blocks"; }

expect() {
  if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1"$'\n'"expected:"$'\n'"$2"$'\n'"actual:"$'\n'"$3"; fi
}
expect "the first table passes whole" "$(table ONE)" "$(table ONE | fold)"
expect "the same parameters again are one line; one-line blocks and the rest stay" \
  "$(printf 'Disks\n  slot 3  sdb\n  tgt parameters: (none)\n  Samba parameters: unchanged, as shown above\nVolumes\n  3.1  samba')" \
  "$(table ONE | fold)"
expect "changed parameters are shown whole" "$(table TWO)" "$(table TWO | fold)"
expect "... and then folded again" "  Samba parameters: unchanged, as shown above" \
  "$(table TWO | fold | grep Samba)"
expect "a table ending in a block, without a final line feed" \
  "$(printf 'x\n  Samba parameters:\n    a = 1')" "$(printf 'x\n  Samba parameters:\n    a = 1' | bash "$here/../../vm/guest/fold-parameters.sh" "$work/other")"
summary
