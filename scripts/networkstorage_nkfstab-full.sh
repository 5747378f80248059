#!/bin/bash
#
# networkstorage_nkfstab-full.sh - reads and rewrites /etc/fstab for the
# storage module: every operation of networkstorage_nkfstab.sh, with all its
# checks. networkstorage_nkfstab.sh, the script the host runs, writes plain
# one-line calls itself and hands every other call to this file, whose
# messages carry its name.
#
# The host runs networkstorage_nkfstab.sh on the module's behalf, one
# operation per call:
#
#   read                 print the entries of /etc/fstab (see below) as
#                        written, escapes and all, one per output line; the
#                        module decodes their fields. Other lines are left
#                        out: the module never sees what a rewrite keeps
#                        as the administrator's (the host's channel drops
#                        carriage returns, for one)
#   create               start the empty temporary file /etc/fstab.nk
#   addentry FILE DEVICE MOUNTPOINT TYPE OPTIONS FREQ PASSNO
#                        append one fstab line to FILE (only /etc/fstab.nk);
#                        blanks, tabs and backslashes in a field are written
#                        as \040, \011 and \134
#   withdraw MOUNTPOINT  MOUNTPOINT (/mnt/zorv/S.V or /nfsS.V, as its lines
#                        write it) is withdrawn: the rename drops every entry
#                        of it, seen or not, unless fstab.nk holds one
#   rename FROM TO       FROM and TO are two of /etc/fstab, /etc/fstab.nk and
#                        /etc/fstab.bak
#                        (systemd is not told to reload: a reload also runs
#                        the NFS server's generator, which then makes
#                        nfs-server.service require the mount of every
#                        exported /nfsS.V, so that one pulled disk would stop
#                        the NFS server for every client; the module mounts
#                        its volumes itself, and systemd reads fstab again at
#                        the next boot)
#
# Every path lies under $NK_SYSTEM_ROOT (unset: /), the mount table read by
# "read" included ($NK_SYSTEM_ROOT/proc/mounts). Exit code 0 on success;
# otherwise a message on stderr and a non-zero exit code, nothing written.
#
# How a rewrite keeps what the module does not own
# -------------------------------------------------
# The module rebuilds /etc/fstab from its list of mounted filesystems
# (create, one addentry per mounted filesystem that has an fstab line, then
# "rename /etc/fstab.nk /etc/fstab"). That list holds only what is mounted,
# with the mount table's dump and pass fields, so fstab.nk is not installed as
# it is. The rename merges instead:
#
#   - An entry is a line the module reads (and this script parses) as one:
#     four to six fields, the first not starting with "#", dump and pass
#     decimal when present, no control character but tabs (a carriage
#     return inside the line, say; one that ends the line, as in a file
#     saved with CRLF line ends, is no part of the entry: read prints the
#     entry without it, and an unchanged line keeps it), and no backslash in
#     the first four fields but the escapes \040 (blank), \011 (tab) and
#     \134 (backslash), the ones addentry writes. Any other line (comments, blank lines, lines of two,
#     three or seven fields, \012, other escapes) is the administrator's: it
#     is copied verbatim, in its place, whatever its mount point.
#   - The module owns the entries whose mount point lies under /mnt/zorv/ or
#     is /nfs<slot>.<volume>. Every other line (root, swap, noauto entries,
#     anything else) is copied from the live file verbatim, in its place;
#     addentry lines for such mount points are not used.
#   - Owned entries of the live file whose mount point fstab.nk holds: when
#     fstab.nk's line has the device and options of the last such entry (the
#     one the module read), they all stay as they are (spacing, dump and pass
#     fields too); otherwise the fstab.nk line takes the place of the first
#     and the others are dropped. When fstab.nk holds a mount point more than
#     once, its last line counts.
#   - Owned entries whose mount point fstab.nk lacks are dropped when the
#     module knew them: when the mount point was mounted at the module's last
#     "read" (those mount points are kept in /run/networkstorage/fstab.known,
#     replaced whole by a rename, not flushed: /run does not outlive a boot,
#     and a list lost only keeps lines that the module would have dropped),
#     or when the module withdrew the mount point ("withdraw": a stale line
#     of a volume's names, mounted or not). Otherwise (an unplugged disk, a
#     failed mount) the module never saw the line and it stays.
#   - Owned fstab.nk lines whose mount point the live file lacks are appended
#     at the end, in their order.
#
# Fields are compared as written: addentry encodes a field one way only, so
# an entry whose decoded fields are the same is the same text.
#
# A line of fstab.nk that is not an entry (addentry writes none) stops the
# rename, and the merged file is checked with "findmnt --verify --tab-file"
# before it replaces /etc/fstab; when a line taken from fstab.nk cannot be
# parsed, the file is not installed and /etc/fstab stays as it was. (Lines
# copied from the live file are the administrator's and stay as they are;
# sources and mount points missing right now are no reason to refuse either:
# an unplugged disk is not an error in the file.) When findmnt is not
# installed, the file is installed unchecked (said on stderr). The new file
# is written next to /etc/fstab, flushed (sync) and renamed over it, so a
# crash leaves the old or the new file, never a torn one; it takes the owner
# and mode of the file it replaces. A rename from /etc/fstab copies it (the
# live file stays in place); other pairs are plain renames.
#
# Values cannot change the structure of the file: an empty field, a field
# holding a line feed, a carriage return or another control character but a
# tab, a device starting with "#", and a dump or pass field that is not a
# number are refused.

set -u
umask 022
export LC_ALL=C

# The helpers the scripts share lie beside this script's own file (links to
# the script or to its directory are followed), not where the caller is.
# Only a link to the script itself needs resolving (a program the less: the
# scripts run once per line of a rewritten file).
NK_SELF=${BASH_SOURCE[0]}
[[ $NK_SELF == */* ]] || NK_SELF=./$NK_SELF
if [[ -L $NK_SELF ]]; then NK_SELF=$(realpath -e -- "$NK_SELF") || exit 1; fi
# shellcheck source-path=SCRIPTDIR source=nk-common.sh
. "${NK_SELF%/*}/nk-common.sh" || exit 1
PROG=networkstorage_nkfstab.sh

# ---------------------------------------------------------------- syntax

# What an entry is, the reading and the merge are nkfstab.awk's, beside this
# script: awk reads the file in one pass.
FSTAB_AWK=${NK_SELF%/*}/nkfstab.awk

# entry LINE: true for an entry (see above).
entry() { awk -v op=entry -f "$FSTAB_AWK" -- "$1"; }

# encode FIELD: ENC = FIELD in fstab's escaped form.
encode() {
  local s=$1
  s=${s//\\/\\134}
  s=${s// /\\040}
  s=${s//$'\t'/\\011}
  ENC=$s
}

# ---------------------------------------------------------------- paths

set_root
manage_files /etc/fstab /etc/fstab.nk /etc/fstab.bak
MOUNTS=$ROOT/proc/mounts
KNOWN=$ROOT/run/networkstorage/fstab.known

need_nk() { [[ -f $NK ]] || die "$NK_NAME does not exist (run create first)"; }

# ---------------------------------------------------------------- operations

# read: prints fstab and notes which owned lines the module can see now (their
# mount point is mounted), so that a later rename knows what it meant to drop.
# The list is replaced only when it changes (most readings find it as it was).
op_read() {
  local mounts=$MOUNTS list="" rc
  if [[ ! -r $MOUNTS ]]; then
    note "cannot read the mount table $MOUNTS: no fstab line counts as seen"
    mounts=/dev/null
  fi
  if [[ -d ${KNOWN%/*} ]] || mkdir -p -- "${KNOWN%/*}" 2>/dev/null; then
    new_temp "$KNOWN"
    list=$TMP
  else
    note "cannot create ${KNOWN%/*}"
  fi
  awk -f "$FSTAB_AWK" "$LIVE" "$mounts" "$KNOWN" ${list:+"$list"}
  rc=$?
  if ((rc == 3)) && [[ -n $list ]]; then
    mv -f -- "$list" "$KNOWN" || die "cannot rename $list to $KNOWN"
  elif ((rc != 0 && rc != 3)); then
    die "cannot read $LIVE_NAME"
  fi
}

op_addentry() {
  local file=$1 names=(device "mount point" type options frequency passno) i line=""
  shift
  [[ $file == "$NK_NAME" ]] || die "addentry writes only $NK_NAME, not $file"
  local fields=("$@")
  for i in "${!fields[@]}"; do
    [[ -n ${fields[i]} ]] || die "empty ${names[i]}: refused"
    case ${fields[i]} in
    *$'\n'* | *$'\r'*) die "${names[i]} holds a line break: refused" ;;
    esac
  done
  [[ ${fields[0]} != '#'* ]] || die "device starts with '#': refused"
  [[ ${fields[4]} =~ ^[0-9]+$ ]] || die "frequency is not a number: ${fields[4]}"
  [[ ${fields[5]} =~ ^[0-9]+$ ]] || die "passno is not a number: ${fields[5]}"
  for i in 0 1 2 3; do
    encode "${fields[i]}"
    line+="$ENC "
  done
  line+="${fields[4]} ${fields[5]}"
  # What the merge would not read as an entry would be lost there.
  entry "$line" || die "a field holds a control character: refused"
  need_nk
  printf '%s\n' "$line" >>"$NK" || die "cannot write $NK_NAME"
}

op_withdraw() {
  local mp=$1
  while [[ $mp == ?*/ ]]; do mp=${mp%/}; done
  nk_mount_dir "$mp" || die "not a mount point of the module's volumes: $1"
  add_withdrawal "$mp"
}

# merge_into FILE: FILE = the live fstab with the owned lines of fstab.nk
# merged in, by nkfstab.awk beside this script (it reads an entry as entry
# does above); NEW[i] is set for each line i (from 0) taken from fstab.nk.
merge_into() {
  local taken i
  taken=$(awk -v op=merge -v mark="$WITHDRAW_MARK" -f "${NK_SELF%/*}/nkfstab.awk" "$LIVE" "$NK" \
    "$KNOWN" "$1")
  case $? in
  0) ;;
  4) die "a line of $NK_NAME does not parse as an entry ($taken); $LIVE_NAME left as it was" ;;
  *) die "cannot merge $NK_NAME into $LIVE_NAME" ;;
  esac
  declare -gA NEW=()
  for i in $taken; do NEW[$i]=1; done
}

# check_merged FILE: every line taken from fstab.nk must parse.
check_merged() {
  if command -v findmnt >/dev/null 2>&1; then
    local msg line re='parse error at line ([0-9]+)'
    msg=$(findmnt --verify --tab-file "$1" 2>&1)
    while IFS= read -r line; do
      if [[ $line =~ $re && -n ${NEW[$((BASH_REMATCH[1] - 1))]+x} ]]; then
        read_lines "$1"
        die "the new fstab does not parse at line ${BASH_REMATCH[1]} (${LINES[BASH_REMATCH[1] - 1]}); $LIVE_NAME left as it was"
      fi
    done <<<"$msg"
  else
    note "findmnt is not installed: installing $LIVE_NAME unchecked"
  fi
}

# ---------------------------------------------------------------- main

(($# >= 1)) || die "usage: $PROG read|create|addentry|withdraw|rename [ARGUMENTS]"
OP=$1
shift
case $OP in
read) nargs 0 $# && op_read ;;
create) nargs 0 $# && create_nk ;;
addentry) nargs 7 $# && op_addentry "$@" ;;
withdraw) nargs 1 $# && op_withdraw "$1" ;;
rename) nargs 2 $# && rename_managed "$1" "$2" ;;
*) die "unknown operation: $OP" ;;
esac
