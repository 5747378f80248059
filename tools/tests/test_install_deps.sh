#!/usr/bin/env bash
# tools/install-deps.sh while another apt or dpkg holds a lock: it says that
# it waits, goes on once the lock is free and gives up after its wait, naming
# the holder; apt-get is asked to wait as long. It runs against a root of the
# test's own (NK_APT_ROOT) with stand-ins for dpkg-query and apt-get that
# report every package missing and note their calls.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nk-install-deps.XXXXXX")
holder=
trap '[[ -z $holder ]] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=../check-lib.sh
. "$here/../check-lib.sh"

root=$work/root
mkdir -p "$root/var/lib/dpkg" "$root/var/lib/apt/lists" "$root/var/cache/apt/archives" "$work/bin"
touch "$root/var/lib/dpkg/lock-frontend" "$root/var/lib/dpkg/lock" \
  "$root/var/lib/apt/lists/lock" "$root/var/cache/apt/archives/lock"
printf '#!/bin/sh\nprintf "deinstall ok config-files"\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\n' "$work/calls" >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

# deps WAIT: runs install-deps.sh in the background (output in $work/out).
deps() {
  : >"$work/calls"
  NK_APT_ROOT=$root NK_APT_LOCK_WAIT=$1 PATH="$work/bin:$PATH" \
    bash "$here/../install-deps.sh" >"$work/out" 2>&1 &
  deps_pid=$!
}
# hold LOCK: another process (a sleep) holds the lock until release.
hold() {
  flock --no-fork "$root/$1" sleep 600 &
  holder=$!
  until lslocks --noheadings --raw --output PID,PATH 2>/dev/null | grep -qx "$holder $root/$1"; do
    sleep 0.1
  done
}
release() {
  kill "$holder"
  wait "$holder" 2>/dev/null
  holder=
}
said() { grep -q -- "$1" "$work/out"; }

deps 600
wait "$deps_pid"
rc=$?
if ((rc == 0)) && ! said waiting && grep -qx "apt-get -o DPkg::Lock::Timeout=600 update -qq" "$work/calls" &&
  grep -q "^apt-get -o DPkg::Lock::Timeout=600 install -y" "$work/calls"; then
  pass "without a lock held it installs at once, apt-get waiting for its locks as long"
else
  fail "without a lock held it installs at once (exit $rc): $(cat "$work/out" "$work/calls")"
fi

hold var/lib/dpkg/lock-frontend
deps 600
until said "waiting for" || ! kill -0 "$deps_pid" 2>/dev/null; do sleep 0.1; done
if said "install-deps: waiting for $root/var/lib/dpkg/lock-frontend (sleep, process $holder) to be released (at most 600 s)" &&
  [[ ! -s $work/calls ]]; then
  pass "with the dpkg frontend lock held it says that it waits, and for what, and runs nothing"
else
  fail "with the dpkg frontend lock held it says that it waits: $(cat "$work/out" "$work/calls")"
fi
release
wait "$deps_pid"
rc=$?
if ((rc == 0)) && said "the lock is free, going on" && grep -q "update" "$work/calls"; then
  pass "... and installs once the lock is free"
else
  fail "... and installs once the lock is free (exit $rc): $(cat "$work/out" "$work/calls")"
fi

hold var/lib/apt/lists/lock
deps 1
wait "$deps_pid"
rc=$?
if ((rc == 1)) && said "another apt or dpkg still holds $root/var/lib/apt/lists/lock (sleep, process $holder) after 1 s" &&
  [[ ! -s $work/calls ]]; then
  pass "a lock held past the wait ends it with the holder's name, and nothing is run"
else
  fail "a lock held past the wait ends it (exit $rc): $(cat "$work/out" "$work/calls")"
fi
release

summary
