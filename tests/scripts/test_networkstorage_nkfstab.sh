#!/bin/bash
# Tests of scripts/networkstorage_nkfstab.sh on a temporary root: the module's
# reading and rewriting of /etc/fstab, what survives a rewrite, what is
# refused.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

FS=networkstorage_nkfstab.sh
LIVE_REL=etc/fstab

# ------------------------------------------------------------------
# The module's side. The kernel's mount table is $R/proc/mounts (the test
# mounts and unmounts by editing it); the model is that table joined with the
# "read" listing (the entries, their fields decoded as the C library decodes
# the table); the writer runs create, addentry per record with an fstab line,
# and the rename.

decode() {
  local s=$1
  s=${s//\\040/ }
  s=${s//\\011/$'\t'}
  s=${s//\\134/\\}
  printf '%s' "$s"
}

fstab_snapshot() {
  MDEV=() MMP=() MTYPE=() MOPTS=() MFREQ=() MPASS=() MSTATE=() MFE=() MFDEV=() MFOPTS=()
  local dev mp type opts freq pass text f1 f2 f3 f4 i
  while read -r dev mp type opts freq pass; do
    MDEV+=("$(decode "$dev")") MMP+=("$(decode "$mp")") MTYPE+=("$type") MOPTS+=("$opts")
    MFREQ+=("$freq") MPASS+=("$pass") MSTATE+=(0) MFE+=(0) MFDEV+=("") MFOPTS+=("")
  done <"$R/proc/mounts"
  text=$(helper "$FS" read) || return 1
  while read -r f1 f2 f3 f4 _; do
    [[ -n ${f4-} ]] || continue
    for i in "${!MMP[@]}"; do
      if [[ ${MMP[i]} == "$(decode "$f2")" ]]; then
        MFE[i]=1 MFDEV[i]=$(decode "$f1") MFOPTS[i]=$(decode "$f4")
        break
      fi
    done
  done <<<"$text"
  : "$f3"
}

fstab_write() {
  local i dev opts
  helper "$FS" create || return 1
  for i in "${!MMP[@]}"; do
    ((MFE[i] == 1 && MSTATE[i] != 4)) || continue
    dev=${MFDEV[i]:-${MDEV[i]}}
    opts=${MFOPTS[i]:-${MOPTS[i]}}
    helper "$FS" addentry /etc/fstab.nk "$dev" "${MMP[i]}" "${MTYPE[i]}" "$opts" "${MFREQ[i]}" "${MPASS[i]}" || return 1
  done
  helper "$FS" rename /etc/fstab.nk /etc/fstab
}

# want DEVICE MOUNTPOINT TYPE OPTIONS: append the record a storage operation
# builds for a new fstab line.
want() {
  MDEV+=("$1") MMP+=("$2") MTYPE+=("$3") MOPTS+=("$4") MFREQ+=(0) MPASS+=(0) MSTATE+=(0) MFE+=(1) MFDEV+=("") MFOPTS+=("")
}

drop() {
  local i
  for i in "${!MMP[@]}"; do [[ ${MMP[i]} != "$1" ]] || MSTATE[i]=4; done
}

kernel_mount() { printf '%s %s %s %s 0 0\n' "$1" "$2" "$3" "$4" >>"$R/proc/mounts"; }
kernel_umount() {
  local keep
  keep=$(awk -v mp="$1" '$2 != mp' "$R/proc/mounts")
  printf '%s\n' "$keep" >"$R/proc/mounts"
}

# Lines the module does not own: all but entries for /mnt/zorv/... and
# /nfs<slot>.<volume>.
unowned() {
  awk '/^[ \t]*(#|$)/ { print; next }
       { mp = $2; sub(/\/+$/, "", mp) }
       mp ~ /^\/mnt\/zorv\/./ || mp ~ /^\/nfs[0-9]+\.[0-9]+$/ { next }
       { print }' "$1"
}

line_of() { grep -n -F -- "$1" "$R/$LIVE_REL" | cut -d: -f1; }

# parse_errors FILE: how many lines of FILE findmnt cannot parse.
parse_errors() {
  findmnt --verify --tab-file "$1" 2>&1 | sed -n 's/^\([0-9]*\) parse errors\{0,1\},.*/\1/p'
}

# ------------------------------------------------------------------
echo "# arguments"
new_root
cp "$FIX/fstab" "$R/$LIVE_REL"
cp "$FIX/proc-mounts" "$R/proc/mounts"
before=$(snapshot "$R")
expect_refused "no operation" "$FS"
expect_refused "unknown operation" "$FS" unknown
for argv in "read x" "create x" "addentry /etc/fstab.nk a b c d 0" "rename /etc/fstab.nk"; do
  read -r -a a <<<"$argv"
  expect_refused "wrong argument count: $argv" "$FS" "${a[@]}"
done
expect_refused "addentry before create" "$FS" addentry /etc/fstab.nk /dev/x /mnt/zorv/9.9 ext4 defaults 0 0
expect_refused "addentry to another file" "$FS" addentry /etc/fstab /dev/x /mnt/zorv/9.9 ext4 defaults 0 0
expect_refused "rename of another file" "$FS" rename /etc/passwd /etc/fstab
expect_refused "rename to another file" "$FS" rename /etc/fstab /etc/fstab.old
expect_refused "rename of a missing temporary file" "$FS" rename /etc/fstab.nk /etc/fstab
expect_eq "refused calls write nothing" "$before" "$(snapshot "$R")"

echo "# reading"
run "$FS" read
expect_eq "read lists the entries of fstab, without comments and blank lines" \
  "$(grep -v -E '^[[:space:]]*(#|$)' "$FIX/fstab")" "$(cat "$OUT")"
expect_eq "read notes the owned lines whose mount point is mounted" \
  "$(printf '%s\n' /mnt/zorv/3.1 /nfs3.1)" "$(cat "$R/run/networkstorage/fstab.known")"
expect_eq "... in a file only its owner may read and write" 600 "$(stat -c %a "$R/run/networkstorage/fstab.known")"
expect_eq "... and no temporary file is left beside it" "fstab.known" "$(ls -A "$R/run/networkstorage")"
rm "$R/proc/mounts"
run "$FS" read
expect_true "an unreadable mount table is said on stderr" grep -q "cannot read the mount table" "$ERR"
expect_eq "... and no line counts as seen" "" "$(cat "$R/run/networkstorage/fstab.known")"

echo "# a full round of module operations"
new_root
cp "$FIX/fstab" "$R/$LIVE_REL"
printf '%s\n' '# slot 4 is unplugged right now' 'LABEL=/mnt/zorv/4.1 /mnt/zorv/4.1 ext4 relatime,errors=remount-ro 0 2' >>"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/fstab.orig"
cp "$FIX/proc-mounts" "$R/proc/mounts"
fstab_snapshot

expect_true "rewrite from an unchanged model" fstab_write
expect_same "an unchanged model rewrites fstab byte for byte (root keeps its pass 1, swap and noauto lines stay)" "$WORK/fstab.orig" "$R/$LIVE_REL"
expect_true "the temporary file is gone" test ! -e "$R/etc/fstab.nk"

want LABEL=/mnt/zorv/3.2 /mnt/zorv/3.2 ext4 relatime,errors=remount-ro
expect_true "mount a new volume 3.2" fstab_write
expect_eq "its line is appended at the end" "LABEL=/mnt/zorv/3.2 /mnt/zorv/3.2 ext4 relatime,errors=remount-ro 0 0" "$(tail -n 1 "$R/$LIVE_REL")"
kernel_mount /dev/sdb2 /mnt/zorv/3.2 ext4 rw,relatime
fstab_snapshot

want /mnt/zorv/3.2 /nfs3.2 none bind
expect_true "bind mount for an NFS export of 3.2" fstab_write
expect_eq "the bind line follows" "/mnt/zorv/3.2 /nfs3.2 none bind 0 0" "$(tail -n 1 "$R/$LIVE_REL")"
kernel_mount /dev/sdb2 /nfs3.2 ext4 rw,relatime
fstab_snapshot

pos=$(line_of 'LABEL=/mnt/zorv/3.1 ')
for i in "${!MMP[@]}"; do [[ ${MMP[i]} != /mnt/zorv/3.1 ]] || MFOPTS[i]=relatime,errors=remount-ro,nofail; done
expect_true "change the options of 3.1" fstab_write
expect_eq "a rewritten line stands where the old one stood" "$pos" "$(line_of 'LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0')"
fstab_snapshot

# A storage operation that replaces a kernel-name line: the model still holds
# the old line's fields and the new record, so the writer gives two lines for
# one mount point; the last one counts.
want LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro
expect_true "two entries for one mount point" fstab_write
expect_eq "only one line for /mnt/zorv/3.1 remains, the last given, in place" \
  "$pos:LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro 0 0" "$(grep -n ' /mnt/zorv/3.1 ' "$R/$LIVE_REL")"
fstab_snapshot

# Removing a Samba share unmounts first and writes afterwards, from the model
# read before the unmount.
kernel_umount /nfs3.1
drop /nfs3.1
expect_true "drop the bind line of 3.1" fstab_write
kernel_umount /mnt/zorv/3.1
drop /mnt/zorv/3.1
expect_true "remove share 3.1 (unmounted before the write)" fstab_write
expect_eq "the lines of 3.1 are gone" "" "$(grep -E ' /mnt/zorv/3\.1 | /nfs3\.1 ' "$R/$LIVE_REL")"
fstab_snapshot

drop /nfs3.2
drop /mnt/zorv/3.2
expect_true "remove the NFS export of 3.2 (written before the unmount)" fstab_write
kernel_umount /nfs3.2
kernel_umount /mnt/zorv/3.2
expect_eq "the lines of 3.2 are gone" "" "$(grep -E '3\.2' "$R/$LIVE_REL")"
fstab_snapshot

expect_true "the line of the unplugged slot 4 survived every write" grep -q -x -F 'LABEL=/mnt/zorv/4.1 /mnt/zorv/4.1 ext4 relatime,errors=remount-ro 0 2' "$R/$LIVE_REL"
unowned "$WORK/fstab.orig" >"$WORK/fstab.unowned"
unowned "$R/$LIVE_REL" >"$WORK/fstab.unowned.after"
expect_same "every unowned line survived, in order" "$WORK/fstab.unowned" "$WORK/fstab.unowned.after"

echo "# every form of line: what the module reads, and an unchanged rewrite"
# FORM|1 when the module reads it as an entry|the mount point as the kernel's
# table shows it (empty: the line's own second field)
FORMS=(
  'UUID=0d6f2a5e-1c1b /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0|1|'
  'LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,errors=remount-ro,nofail 0 0|1|'
  'PARTUUID=5e1a-01	/mnt/zorv/3.1	ext4	defaults	0	2|1|'
  '/dev/sdb1 /mnt/zorv/3.1 ext4 defaults|1|'
  '/dev/sdb1   /mnt/zorv/3.1   ext4   defaults   1|1|'
  '/mnt/zorv/3.1 /nfs3.1 none bind,nofail 0 0|1|'
  'LABEL=cam\040archive /mnt/zorv/cam\040archive ext4 relatime,nofail 0 0|1|'
  '/dev/sdb1 /mnt/zorv/a\011b ext4 user_xattr\134x 0 0|1|'
  'UUID=7c1e9d3a none swap sw 0 0|1|'
  '/dev/sdb1 /mnt/zorv/3.1 ext4 noauto,nofail 0 0|1|'
  '/dev/sdb1 /mnt/zorv/3.1 ext4|0|'
  '/dev/sdb1 /mnt/zorv/3.1|0|'
  '/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0 # archive|0|'
  '/dev/sdb1 /mnt/zorv/3.1 ext4 defaults x y|0|'
  '/dev/sdb1 /mnt/zorv/a\041b ext4 defaults 0 0|0|/mnt/zorv/a!b'
  '/dev/sdb1 /mnt/zorv/c\\d ext4 defaults 0 0|0|/mnt/zorv/c\134d'
  '/dev/sdb1 /mnt/zorv/e\012f ext4 defaults 0 0|0|'
  '#/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0|0|/mnt/zorv/3.1'
  "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0"$'\r''|1|/mnt/zorv/3.1'
  "/dev/sdb1 /mnt/zorv/3.1 ext4 defaults"$'\r'' 0 0|0|/mnt/zorv/3.1'
  '|0|/mnt/zorv/3.1'
)
for form in "${FORMS[@]}"; do
  IFS='|' read -r line reads shown <<<"$form"
  new_root
  { head -n 12 "$FIX/fstab"; printf '%s\n' "$line"; } >"$R/$LIVE_REL"
  cp "$R/$LIVE_REL" "$WORK/fstab.form"
  printf '/dev/vdc / ext4 rw 0 0\n' >"$R/proc/mounts"
  if [[ -z $shown ]]; then
    read -r -a f <<<"$line"
    shown=${f[1]}
  fi
  printf '/dev/sdx %s ext4 rw 0 0\n' "$shown" >>"$R/proc/mounts"
  run "$FS" read
  listed=0
  # A CRLF line end is no part of the entry: it is listed without it.
  if grep -q -x -F -- "${line%$'\r'}" "$OUT"; then listed=1; fi
  expect_eq "read lists it only when it is an entry: $(printf '%q' "$line")" "$reads" "$listed"
  fstab_snapshot
  fstab_write
  expect_same "... an unchanged model rewrites it byte for byte" "$WORK/fstab.form" "$R/$LIVE_REL"
  want LABEL=/mnt/zorv/9.1 /mnt/zorv/9.1 ext4 relatime
  fstab_write
  { cat "$WORK/fstab.form"; echo 'LABEL=/mnt/zorv/9.1 /mnt/zorv/9.1 ext4 relatime 0 0'; } >"$WORK/fstab.added"
  expect_same "... and it stays so when a line is added" "$WORK/fstab.added" "$R/$LIVE_REL"
done

echo "# fields are written back escaped once"
new_root
printf '%s\n' 'LABEL=cam\040archive /mnt/zorv/cam\040archive ext4 relatime 0 0' >"$R/$LIVE_REL"
printf '%s\n' '/dev/sdb1 /mnt/zorv/cam\040archive ext4 rw 0 0' >"$R/proc/mounts"
fstab_snapshot
expect_eq "the model holds the fields decoded" "LABEL=cam archive|/mnt/zorv/cam archive" "${MFDEV[0]}|${MMP[0]}"
MFOPTS[0]=relatime,nofail
fstab_write
expect_eq "a changed line is written with each escape once" 'LABEL=cam\040archive /mnt/zorv/cam\040archive ext4 relatime,nofail 0 0' "$(cat "$R/$LIVE_REL")"

echo "# duplicate mount points and nested mounts"
new_root
printf '%s\n' '/dev/vdc / ext4 defaults 0 1' \
  '/dev/sdb1 /mnt/zorv/3.1 ext4 defaults 0 0' \
  '/dev/vdd1 /srv ext4 defaults 0 2' \
  'LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0' \
  '/dev/vde1 /srv/archive ext4 defaults 0 2' \
  '/dev/sdb1 /mnt/zorv/3.1 ext4' \
  '/mnt/zorv/3.1 /nfs3.1 none bind 0 0' \
  '/dev/sdc1 /mnt/zorv/3.1/cams ext4 defaults 0 0' \
  'LABEL=backup-a /media/backup ext4 noauto 0 0' \
  'LABEL=backup-b /media/backup ext4 noauto 0 0' >"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/fstab.dup"
printf '%s\n' '/dev/vdc / ext4 rw 0 0' '/dev/vdd1 /srv ext4 rw 0 0' '/dev/vde1 /srv/archive ext4 rw 0 0' \
  '/dev/sdb1 /mnt/zorv/3.1 ext4 rw 0 0' '/dev/sdb1 /nfs3.1 ext4 rw 0 0' \
  '/dev/sdc1 /mnt/zorv/3.1/cams ext4 rw 0 0' >"$R/proc/mounts"
errors=$(parse_errors "$WORK/fstab.dup")
fstab_snapshot
expect_eq "the model reads the last entry of a mount point" "LABEL=/mnt/zorv/3.1" "${MFDEV[3]}"
fstab_write
expect_same "unchanged: every line stays, duplicates and nesting in their order" "$WORK/fstab.dup" "$R/$LIVE_REL"
MFOPTS[3]=relatime,nofail
fstab_write
expect_eq "changed: the new line takes the first entry's place, the other entry goes, the short line stays" \
  "$(printf '%s\n' 2:LABEL=/mnt/zorv/3.1 5:/dev/sdb1)" "$(grep -n ' /mnt/zorv/3.1 ' "$R/$LIVE_REL" | cut -d' ' -f1)"
expect_eq "... with the new options" "LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime,nofail 0 0" "$(sed -n 2p "$R/$LIVE_REL")"
expect_eq "... and the nested and the administrator's duplicate lines in their order" \
  "$(grep -v ' /mnt/zorv/3.1 ' "$WORK/fstab.dup")" "$(grep -v ' /mnt/zorv/3.1 ' "$R/$LIVE_REL")"
expect_eq "... and no line the module wrote fails to parse" "$errors" "$(parse_errors "$R/$LIVE_REL")"
fstab_snapshot
drop /nfs3.1
drop /mnt/zorv/3.1
fstab_write
expect_eq "dropped: every entry of the mount point goes, the line the module cannot read stays" \
  "/dev/sdb1 /mnt/zorv/3.1 ext4" "$(grep -E ' /mnt/zorv/3\.1 | /nfs3\.1 ' "$R/$LIVE_REL")"
expect_true "... and the nested mount keeps its line" grep -q -x -F '/dev/sdc1 /mnt/zorv/3.1/cams ext4 defaults 0 0' "$R/$LIVE_REL"

echo "# an owned line is kept while the module has not read it"
new_root
cp "$FIX/fstab" "$R/$LIVE_REL"
cp "$FIX/proc-mounts" "$R/proc/mounts"
run "$FS" create
run "$FS" rename /etc/fstab.nk /etc/fstab
expect_same "without a reading, lines left out are kept" "$FIX/fstab" "$R/$LIVE_REL"

echo "# a withdrawn mount point loses every line, seen or not"
new_root
# A restored backup: the bind line of 3.1 (nothing mounted there, so the
# module never saw it), one of them with a CRLF line end; the line of the
# unplugged slot 4 and a site's line.
printf '%s\n' 'LABEL=/mnt/zorv/4.1 /mnt/zorv/4.1 ext4 relatime,errors=remount-ro 0 2' \
  '/mnt/zorv/3.1 /nfs3.1 none bind,nofail 0 0' '/mnt/zorv/3.1 /nfs3.1/ none bind 0 0'$'\r' \
  '/dev/vdd1 /srv ext4 defaults 0 2' >"$R/$LIVE_REL"
printf '/dev/vdc / ext4 rw 0 0\n' >"$R/proc/mounts"
fstab_snapshot
helper "$FS" create
expect_refused "withdraw of another mount point" "$FS" withdraw /srv
expect_refused "withdraw of a path below /mnt/zorv that is no volume's" "$FS" withdraw /mnt/zorv/cams
expect_ok "withdraw /nfs3.1" "$FS" withdraw /nfs3.1/
expect_true "the rename" helper "$FS" rename /etc/fstab.nk /etc/fstab
expect_eq "drops both lines of /nfs3.1 and keeps the others byte for byte" \
  "$(printf '%s\n' 'LABEL=/mnt/zorv/4.1 /mnt/zorv/4.1 ext4 relatime,errors=remount-ro 0 2' '/dev/vdd1 /srv ext4 defaults 0 2')" \
  "$(cat "$R/$LIVE_REL")"
# A withdrawn mount point that fstab.nk holds keeps its one line.
fstab_snapshot
helper "$FS" create
helper "$FS" withdraw /mnt/zorv/4.1
helper "$FS" addentry /etc/fstab.nk LABEL=/mnt/zorv/4.1 /mnt/zorv/4.1 ext4 relatime,errors=remount-ro,nofail 0 0
expect_true "a rename that also adds the mount point" helper "$FS" rename /etc/fstab.nk /etc/fstab
expect_eq "... writes its new line in place of the old one" \
  "$(printf '%s\n' 'LABEL=/mnt/zorv/4.1 /mnt/zorv/4.1 ext4 relatime,errors=remount-ro,nofail 0 0' '/dev/vdd1 /srv ext4 defaults 0 2')" \
  "$(cat "$R/$LIVE_REL")"
expect_refused "withdraw without fstab.nk" "$FS" withdraw /nfs3.1

echo "# owned lines of the live file keep their form"
new_root
printf '%s\n' '/dev/sdb1   /mnt/zorv/3.1   ext4   relatime   0   2' '/dev/sdb2 /mnt/zorv/3.2/ ext4 relatime 0 0' >"$R/$LIVE_REL"
printf '%s\n' '/dev/sdb1 /mnt/zorv/3.1 ext4 rw,relatime 0 0' '/dev/sdb2 /mnt/zorv/3.2 ext4 rw,relatime 0 0' >"$R/proc/mounts"
cp "$R/$LIVE_REL" "$WORK/fstab.form"
fstab_snapshot
expect_eq "the module sees the first line (with the mount table's dump and pass)" "1 0" "${MFE[0]} ${MPASS[0]}"
expect_eq "... but not the one written with a trailing slash" "0" "${MFE[1]}"
fstab_write
expect_same "same device and options: spacing, dump and pass stay; the line it never saw stays too" "$WORK/fstab.form" "$R/$LIVE_REL"

echo "# values that would change the structure are refused"
new_root
cp "$FIX/fstab" "$R/$LIVE_REL"
run "$FS" create
before=$(snapshot "$R")
A=(/etc/fstab.nk LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0)
for k in 1 2 3 4 5 6; do
  b=("${A[@]}")
  b[k]+=$'\n/dev/evil / ext4 defaults 0 0'
  expect_refused "field $k with a line feed" "$FS" addentry "${b[@]}"
  b=("${A[@]}")
  b[k]+=$'\r'
  expect_refused "field $k with a carriage return" "$FS" addentry "${b[@]}"
  b=("${A[@]}")
  b[k]=""
  expect_refused "empty field $k" "$FS" addentry "${b[@]}"
done
b=("${A[@]}")
b[1]="#LABEL=x"
expect_refused "device that makes a comment" "$FS" addentry "${b[@]}"
b=("${A[@]}")
b[6]=x
expect_refused "passno that is no number" "$FS" addentry "${b[@]}"
b=("${A[@]}")
b[4]=$'relatime\vnofail'
expect_refused "another control character (the merge would not read the line)" "$FS" addentry "${b[@]}"
expect_eq "refused values write nothing" "$before" "$(snapshot "$R")"
expect_ok "blanks and backslashes in a field" "$FS" addentry /etc/fstab.nk /dev/sdc1 '/mnt/zorv/with space' ext4 'a\b' 0 0
expect_eq "... are written escaped" '/dev/sdc1 /mnt/zorv/with\040space ext4 a\134b 0 0' "$(cat "$R/etc/fstab.nk")"

echo "# findmnt checks the new file"
new_root
printf '%s\n' 'garbage line kept by the administrator' '/dev/vdc / ext4 defaults 0 1' >"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/fstab.garbage"
run "$FS" create
run "$FS" addentry /etc/fstab.nk LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0
expect_ok "an unparsable line of the live file does not stop a write" "$FS" rename /etc/fstab.nk /etc/fstab
expect_eq "... and stays as it was" "$(cat "$WORK/fstab.garbage"; echo 'LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0')" "$(cat "$R/$LIVE_REL")"
cp "$R/$LIVE_REL" "$WORK/fstab.before"
run "$FS" create
printf '%s\n' '/dev/sdb1 /mnt/zorv/3.1 ext4 relatime x y' >"$R/etc/fstab.nk"
expect_refused "a new line findmnt cannot parse is refused" "$FS" rename /etc/fstab.nk /etc/fstab
expect_true "... with the reason on stderr" grep -q "does not parse" "$ERR"
expect_same "... and fstab stays as it was" "$WORK/fstab.before" "$R/$LIVE_REL"
run "$FS" create
run "$FS" addentry /etc/fstab.nk LABEL=/mnt/zorv/3.2 /mnt/zorv/3.2 ext4 relatime 0 0
PATH=$(path_without findmnt) expect_ok "without findmnt the file is installed" "$FS" rename /etc/fstab.nk /etc/fstab
expect_true "... and stderr says it was not checked" grep -q "findmnt is not installed" "$ERR"

echo "# systemd is not told to reload after a rewrite"
# A reload would also run the NFS server's generator, which makes the server
# require the mount of every exported /nfsS.V: one pulled disk would stop it.
new_root
printf '/dev/vdc / ext4 defaults 0 1\n' >"$R/$LIVE_REL"
printf '/dev/vdc / ext4 rw 0 0\n' >"$R/proc/mounts"
SYSTEMD_BIN=$WORK/systemd-bin
mkdir -p "$SYSTEMD_BIN" "$R/run/systemd/system"
# A systemctl that notes its arguments.
printf '#!/bin/sh\necho "$*" >>"%s/systemctl.calls"\n' "$WORK" >"$SYSTEMD_BIN/systemctl"
chmod +x "$SYSTEMD_BIN/systemctl"
: >"$WORK/systemctl.calls"
fstab_snapshot
want LABEL=/mnt/zorv/3.2 /mnt/zorv/3.2 ext4 relatime,nofail
PATH=$SYSTEMD_BIN:$PATH fstab_write
expect_eq "on a systemd host a rewrite of fstab runs no systemctl" "" "$(cat "$WORK/systemctl.calls")"
expect_true "... and the new line is in place" grep -q '^LABEL=/mnt/zorv/3.2 ' "$R/$LIVE_REL"

echo "# file details"
new_root
printf '/dev/vdc / ext4 defaults 0 1' >"$R/$LIVE_REL"
chmod 600 "$R/$LIVE_REL"
if is_root; then chown 65534:65534 "$R/$LIVE_REL"; fi
want=$(stat -c '%u:%g %a' "$R/$LIVE_REL")
printf '/dev/vdc / ext4 rw 0 0\n' >"$R/proc/mounts"
fstab_snapshot
fstab_write
printf '/dev/vdc / ext4 defaults 0 1' >"$WORK/fstab.nonl"
expect_same "an unchanged file without a final line feed stays byte for byte" "$WORK/fstab.nonl" "$R/$LIVE_REL"
expect_eq "... and keeps owner and mode" "$want" "$(stat -c '%u:%g %a' "$R/$LIVE_REL")"
want LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime
fstab_write
printf '/dev/vdc / ext4 defaults 0 1\nLABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 relatime 0 0\n' >"$WORK/fstab.nonl2"
expect_same "a line appended after it gets its line feed" "$WORK/fstab.nonl2" "$R/$LIVE_REL"

finish
