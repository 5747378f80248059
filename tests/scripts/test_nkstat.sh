#!/bin/bash
# Tests of scripts/nkstat.sh on a temporary root.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

ST=nkstat.sh
new_root
mkdir -p "$R/mnt/zorv/3.1" "$R/dir with space"
echo data >"$R/etc/exports"
ln -s /nowhere-nk "$R/mnt/zorv/dangling"

expect_refused "no path" "$ST"
expect_refused "two paths" "$ST" /etc /mnt
expect_refused "a relative path" "$ST" etc/exports
expect_refused "a path with a line feed" "$ST" $'/etc/exports\n'
NK_SYSTEM_ROOT=relative expect_refused "a relative root" "$ST" /etc

for p in /mnt/zorv/3.1 /etc/exports "/dir with space" /; do
  expect_ok "an existing path: $p" "$ST" "$p"
  expect_eq "... prints one line that starts with it" "1 $p:" "$(wc -l <"$OUT") $(head -n 1 "$OUT" | cut -d: -f1):"
done
expect_true "the line tells the type" grep -q '^/mnt/zorv/3.1: directory, ' <(bash "$SCRIPTS/$ST" /mnt/zorv/3.1)
chmod 0750 "$R/mnt/zorv/3.1"
expect_eq "the line tells owner and mode in numbers, last" "(0:0), mode 750, size" \
  "$(bash "$SCRIPTS/$ST" /mnt/zorv/3.1 | grep -o '([0-9]*:[0-9]*), mode [0-7]*, size')"
if is_root; then
  chown 1234:4321 "$R/dir with space"
  expect_true "... also for an owner without a name" grep -q ' owner [^ ]*:[^ ]* (1234:4321), mode ' \
    <(bash "$SCRIPTS/$ST" "/dir with space")
fi
# A path with the characters stat's format gives a meaning to.
mkdir -p "$R/mnt/zorv/a%sb%%c\\nd"
expect_ok "a path with '%' and a backslash" "$ST" '/mnt/zorv/a%sb%%c\nd'
expect_eq "... is printed as it is" '/mnt/zorv/a%sb%%c\nd: directory' "$(cut -d, -f1 "$OUT")"
expect_refused "a missing path" "$ST" /mnt/zorv/9.9
expect_eq "... prints nothing on stdout" "" "$(cat "$OUT")"
expect_refused "a dangling link" "$ST" /mnt/zorv/dangling
expect_refused "a path outside the root is not seen" "$ST" /usr/bin

# The scripts find their shared helpers beside their own file, however they
# are called: through a link to the scripts' directory (the module's working
# directory has one), a link to the script itself, or by a bare name.
mkdir -p "$WORK/caller/bin"
ln -sfn "$SCRIPTS" "$WORK/caller/scripts"
ln -sf "$SCRIPTS/$ST" "$WORK/caller/bin/$ST"
# run_in DIR SCRIPT: runs SCRIPT on /etc/exports from DIR.
run_in() { (cd "$1" && bash "$2" /etc/exports >/dev/null); }
for how in "scripts/$ST" "bin/$ST" "$WORK/caller/bin/$ST"; do
  expect_true "called as $how" run_in "$WORK/caller" "$how"
done
expect_true "called by its bare name in its directory" run_in "$SCRIPTS" "$ST"

finish
