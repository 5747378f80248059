#!/usr/bin/env bash
# tools/check-programs.sh on a small tree: it finds every program its scripts
# call that the list lacks, and every listed program nobody calls, and it
# leaves builtins, functions, the project's own scripts, what runs in a root
# or in the virtual server, and words inside strings alone.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d "${TMPDIR:-/tmp}/nk-check-programs.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/tools" "$tree/vm/guest" "$tree/fuzz"

cat >"$tree/tools/programs.list" <<'LIST'
# program option caller
grep        -
cat         -
env         -
timeout     -
xargs       -
chroot      -
listed-only -
built-by    -      via cmake
qemu-img    --vm
badoption   --foo
LIST
cat >"$tree/tools/a.sh" <<'SCRIPT'
#!/bin/bash
helper() { grep -q x "$1"; }
helper file
grep x file | unlisted-in-pipe
env A=1 "${more[@]}" after-env --flag
timeout 5 "$qemu" -accel kvm
$sudo after-variable update
command -v referenced-by-name >/dev/null
xargs -P 2 -L 1 after-xargs -c 'inside-string'
chroot "$root" inside-the-root
tools/own-script.sh
/usr/bin/absolute-path-tool
cat <<'TEXT'
heredoc-word argument
TEXT
echo "$(substituted-tool)" 'quoted-tool'
qemu-img create disk
SCRIPT
cat >"$tree/fuzz/run.sh" <<'SCRIPT'
#!/bin/bash
for t in a b; do in-a-loop "$t"; done
SCRIPT
cat >"$tree/vm/guest/inside.sh" <<'SCRIPT'
#!/bin/bash
guest-only-tool
SCRIPT

expected=$(
  cat <<'EXPECTED'
FAIL - fuzz/run.sh calls in-a-loop, which tools/programs.list lacks
FAIL - tools/a.sh calls absolute-path-tool, which tools/programs.list lacks
FAIL - tools/a.sh calls after-env, which tools/programs.list lacks
FAIL - tools/a.sh calls after-variable, which tools/programs.list lacks
FAIL - tools/a.sh calls after-xargs, which tools/programs.list lacks
FAIL - tools/a.sh calls referenced-by-name, which tools/programs.list lacks
FAIL - tools/a.sh calls substituted-tool, which tools/programs.list lacks
FAIL - tools/a.sh calls unlisted-in-pipe, which tools/programs.list lacks
FAIL - tools/programs.list names listed-only, which no script calls (name what calls it: 'via CALLER')
FAIL - tools/programs.list: 'badoption' has the option '--foo' (-, --i386 or --vm)
EXPECTED
)
status=0
output=$(NK_PROGRAMS_ROOT=$tree bash "$here/../check-programs.sh" scripts) || status=$?
actual=$(grep '^FAIL' <<<"$output" | sort)
if [[ $actual != "$expected" ]]; then
  echo "FAIL - check-programs.sh scripts on the fixture tree:"
  diff <(echo "$expected") <(echo "$actual")
  exit 1
fi
if ((status != 1)); then
  echo "FAIL - check-programs.sh scripts exits with $status, not 1, on a problem"
  exit 1
fi

# installed: a listed program that is not on the PATH is named.
cat >"$tree/tools/programs.list" <<'LIST'
bash                                      -
networkstorage-no-such-program-anywhere   --vm
LIST
actual=$(NK_PROGRAMS_ROOT=$tree bash "$here/../check-programs.sh" installed | grep '^FAIL')
if [[ $actual != "FAIL - networkstorage-no-such-program-anywhere (--vm) is not installed: install-deps.sh lacks its package" ]]; then
  echo "FAIL - check-programs.sh installed: $actual"
  exit 1
fi
echo "ok - check-programs.sh finds what the list lacks and what nobody calls"
