#!/bin/bash
#
# networkstorage_nkfstab.sh - reads and rewrites /etc/fstab for the storage
# module.
#
# The host runs this script on the module's behalf, one operation per call:
#
#   read                 print the entries of /etc/fstab, one per output line
#                        (comment and blank lines are left out: the module
#                        takes the second word of a line as its mount point)
#   create               start the empty temporary file /etc/fstab.nk
#   addentry FILE DEVICE MOUNTPOINT TYPE OPTIONS FREQ PASSNO
#                        append one fstab line to FILE (only /etc/fstab.nk);
#                        blanks, tabs and backslashes in a field are written
#                        as \040, \011 and \134
#   rename FROM TO       FROM and TO are two of /etc/fstab, /etc/fstab.nk and
#                        /etc/fstab.bak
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
#   - The module owns the lines whose mount point lies under /mnt/zorv/ or is
#     /nfs<slot>.<volume>. Every other line (root, swap, noauto entries,
#     comments, blank lines, anything else) is copied from the live file
#     verbatim, in its place; addentry lines for such mount points are not
#     used.
#   - An owned line of the live file whose mount point fstab.nk holds: when
#     device, mount point and options are the same, the live line stays as it
#     is (its spacing, dump and pass fields too); otherwise the fstab.nk line
#     takes its place. When fstab.nk holds a mount point more than once, its
#     last line counts; a second live line for that mount point is dropped.
#   - An owned line whose mount point fstab.nk lacks is dropped when the module
#     knew it: when the mount point was mounted at the module's last "read"
#     (those mount points are kept in /run/networkstorage/fstab.known).
#     Otherwise (an unplugged disk, a failed mount) the module never saw the
#     line and it stays.
#   - Owned fstab.nk lines whose mount point the live file lacks are appended
#     at the end, in their order.
#
# The merged file is checked with "findmnt --verify --tab-file" before it
# replaces /etc/fstab; when a line taken from fstab.nk cannot be parsed, the
# file is not installed and /etc/fstab stays as it was. (Lines copied from the
# live file are the administrator's and stay as they are; sources and mount
# points missing right now are no reason to refuse either: an unplugged disk
# is not an error in the file.) When findmnt is not installed, the file is installed
# unchecked (said on stderr). The new file is written next to /etc/fstab,
# flushed (sync) and renamed over it, so a crash leaves the old or the new
# file, never a torn one; it takes the owner and mode of the file it replaces.
# A rename from /etc/fstab copies it (the live file stays in place); other
# pairs are plain renames.
#
# Values cannot change the structure of the file: an empty field, a field
# holding a line feed or carriage return, a device starting with "#", and a
# dump or pass field that is not a number are refused.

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

# ---------------------------------------------------------------- syntax

RE_SKIP='^[[:space:]]*(#|$)'
RE_NFS='^/nfs[0-9]+\.[0-9]+$'

# entry LINE: true for an fstab entry; sets F (its fields) and MP (its mount
# point as written, without trailing slashes).
entry() {
  [[ $1 =~ $RE_SKIP ]] && return 1
  read -r -a F <<<"$1"
  ((${#F[@]} >= 2)) || return 1
  MP=${F[1]}
  while [[ $MP == ?*/ ]]; do MP=${MP%/}; done
}

owned() { [[ $1 == /mnt/zorv/?* || $1 =~ $RE_NFS ]]; }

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
op_read() {
  read_lines "$LIVE"
  local -A mounted=()
  local line seen=()
  for line in "${LINES[@]}"; do
    [[ $line =~ $RE_SKIP ]] || printf '%s\n' "$line"
  done
  if [[ -r $MOUNTS ]]; then
    local mp rest
    while read -r _ mp rest; do
      [[ -n ${mp-} ]] || continue
      mounted[$mp]=1
    done <"$MOUNTS"
  else
    note "cannot read the mount table $MOUNTS: no fstab line counts as seen"
  fi
  # The module matches a line by its mount point exactly as written.
  for line in "${LINES[@]}"; do
    if entry "$line" && owned "$MP" && [[ -n ${mounted[${F[1]}]+x} ]]; then seen+=("$MP"); fi
  done
  mkdir -p -- "${KNOWN%/*}" 2>/dev/null || {
    note "cannot create ${KNOWN%/*}"
    return 0
  }
  new_temp "$KNOWN"
  if ((${#seen[@]})); then printf '%s\n' "${seen[@]}" >"$TMP"; fi
  atomic_install "$TMP" "$KNOWN"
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
  need_nk
  printf '%s\n' "$line" >>"$NK" || die "cannot write $NK_NAME"
}

# merge: OUT = the live fstab with the owned lines of fstab.nk merged in.
merge() {
  local -A tline=() tfields=() emitted=() known=()
  local order=() line mp
  read_lines "$NK"
  for line in "${LINES[@]}"; do
    if ! entry "$line" || ! owned "$MP"; then continue; fi
    [[ -n ${tline[$MP]+x} ]] || order+=("$MP")
    tline[$MP]=$line
    tfields[$MP]="${F[0]} ${F[3]-}"
  done
  if [[ -f $KNOWN ]]; then
    while IFS= read -r mp; do [[ -z $mp ]] || known[$mp]=1; done <"$KNOWN"
  fi
  read_lines "$LIVE"
  OUT=()
  OUT_NONL=0
  declare -gA NEW=() # indices in OUT of lines taken from fstab.nk
  local i last=$((${#LINES[@]} - 1)) verbatim
  for i in "${!LINES[@]}"; do
    line=${LINES[i]}
    verbatim=1
    if entry "$line" && owned "$MP"; then
      if [[ -n ${tline[$MP]+x} ]]; then
        if [[ -n ${emitted[$MP]+x} ]]; then
          verbatim=0 # a second line for a mount point the module rewrote
        elif [[ ${tfields[$MP]} != "${F[0]} ${F[3]-}" ]]; then
          NEW[${#OUT[@]}]=1
          out_add "${tline[$MP]}"
          verbatim=0
        fi
        emitted[$MP]=1
      elif [[ -n ${known[$MP]+x} ]]; then
        verbatim=0 # the module saw this line and left it out
      fi
    fi
    if ((verbatim)); then
      out_add "$line"
      if ((i == last && NONL)); then OUT_NONL=1; fi
    fi
  done
  for mp in "${order[@]}"; do
    [[ -z ${emitted[$mp]+x} ]] || continue
    NEW[${#OUT[@]}]=1
    out_add "${tline[$mp]}"
  done
}

# check_merged FILE: every line taken from fstab.nk must parse.
check_merged() {
  if command -v findmnt >/dev/null 2>&1; then
    local msg line re='parse error at line ([0-9]+)'
    msg=$(findmnt --verify --tab-file "$1" 2>&1)
    while IFS= read -r line; do
      if [[ $line =~ $re && -n ${NEW[$((BASH_REMATCH[1] - 1))]+x} ]]; then
        die "the new fstab does not parse at line ${BASH_REMATCH[1]} (${OUT[BASH_REMATCH[1] - 1]}); $LIVE_NAME left as it was"
      fi
    done <<<"$msg"
  else
    note "findmnt is not installed: installing $LIVE_NAME unchecked"
  fi
}

# ---------------------------------------------------------------- main

(($# >= 1)) || die "usage: $PROG read|create|addentry|rename [ARGUMENTS]"
OP=$1
shift
case $OP in
read) nargs 0 $# && op_read ;;
create) nargs 0 $# && create_nk ;;
addentry) nargs 7 $# && op_addentry "$@" ;;
rename) nargs 2 $# && rename_managed "$1" "$2" ;;
*) die "unknown operation: $OP" ;;
esac
