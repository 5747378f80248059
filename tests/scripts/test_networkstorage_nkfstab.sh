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
# "read" listing; the writer runs create, addentry per record with an fstab
# line, and the rename.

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
  text=$(bash "$SCRIPTS/$FS" read) || return 1
  while read -r f1 f2 f3 f4 _; do
    [[ -n ${f4-} ]] || continue
    for i in "${!MMP[@]}"; do
      if [[ ${MMP[i]} == "$f2" ]]; then
        MFE[i]=1 MFDEV[i]=$f1 MFOPTS[i]=$f4
        break
      fi
    done
  done <<<"$text"
  : "$f3"
}

fstab_write() {
  local i dev opts
  bash "$SCRIPTS/$FS" create || return 1
  for i in "${!MMP[@]}"; do
    ((MFE[i] == 1 && MSTATE[i] != 4)) || continue
    dev=${MFDEV[i]:-${MDEV[i]}}
    opts=${MFOPTS[i]:-${MOPTS[i]}}
    bash "$SCRIPTS/$FS" addentry /etc/fstab.nk "$dev" "${MMP[i]}" "${MTYPE[i]}" "$opts" "${MFREQ[i]}" "${MPASS[i]}" || return 1
  done
  bash "$SCRIPTS/$FS" rename /etc/fstab.nk /etc/fstab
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

echo "# an owned line is kept while the module has not read it"
new_root
cp "$FIX/fstab" "$R/$LIVE_REL"
cp "$FIX/proc-mounts" "$R/proc/mounts"
run "$FS" create
run "$FS" rename /etc/fstab.nk /etc/fstab
expect_same "without a reading, lines left out are kept" "$FIX/fstab" "$R/$LIVE_REL"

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
PATH=$(path_without findmnt) expect_ok "without findmnt the file is installed" "$FS" rename /etc/fstab.nk /etc/fstab
expect_true "... and stderr says it was not checked" grep -q "findmnt is not installed" "$ERR"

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
