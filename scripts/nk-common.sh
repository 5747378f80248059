# shellcheck shell=bash disable=SC2034 # what it sets, the sourcing scripts use
#
# nk-common.sh - helpers the storage module's scripts share. Not a program:
# each script sources it from its own directory, after its own settings
# (set -u, umask, LC_ALL=C), and calls what it needs.
#
#   die, note            messages on stderr, prefixed with the script's name
#   set_root             ROOT = $NK_SYSTEM_ROOT (unset: /) without trailing
#                        slashes; every path a script touches lies under it
#   nargs WANT GOT       the operation $OP takes WANT arguments
#   trim TEXT            TRIMMED = TEXT without surrounding white space
#   new_temp, atomic_install, atomic_copy, atomic_move
#                        files replaced whole: a temporary file beside the
#                        destination, flushed (sync) and renamed over it, so
#                        a crash leaves the old or the new file
#   read_lines, out_add, write_out
#                        a file read as lines and a new one written from OUT
#                        with the live file's missing last line feed kept
#   RE_NK_*, nk_mount_dir, add_withdrawal, WITHDRAWN
#                        the module's names (below)
#
# The scripts that rebuild a configuration file from the module's temporary
# file (FILE.nk) share the rest. Such a script sets LIVE and NK (manage_files
# does, with the names rename accepts) and defines
#   need_nk              dies when FILE.nk is missing
#   merge                sets OUT to the live file with FILE.nk merged in
#                        (or merge_into FILE, which writes the merged file)
#   check_merged FILE    dies when FILE must not replace the live file
# for install_merged; create_nk and rename_managed need manage_files.

# Run on its own, it only says so and fails.
if [ -z "${BASH_VERSION-}" ] || [ "${BASH_SOURCE[0]}" = "$0" ]; then
  printf '%s\n' "nk-common.sh: helpers for the storage module's scripts, which source it; not a program" >&2
  exit 1
fi

PROG=${0##*/}
TMPFILES=()

die() {
  printf '%s: %s\n' "$PROG" "$*" >&2
  exit 1
}

note() { printf '%s: %s\n' "$PROG" "$*" >&2; }

set_root() {
  local r=${NK_SYSTEM_ROOT:-/}
  [[ $r == /* ]] || die "NK_SYSTEM_ROOT is not an absolute path: $r"
  [[ -d $r ]] || die "NK_SYSTEM_ROOT is not a directory: $r"
  while [[ $r == */ ]]; do r=${r%/}; done
  ROOT=$r
}

nargs() {
  local want=$1 got=$2
  ((want == got)) || die "$OP expects $want argument(s), got $got"
}

# trim TEXT: sets TRIMMED to TEXT without leading and trailing white space.
trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  s=${s%"${s##*[![:space:]]}"}
  TRIMMED=$s
}

# ---------------------------------------------------------------- names

# The names the module makes for volume V of the disk in slot S (decimal
# numbers): the mount point /mnt/zorv/S.V, the export directory /nfsS.V, the
# share [diskS.V] (smb.conf's names in any case; nksmb.sh compares them in
# lower case) and the targets iqn.vozizoduvivod:diskS.volV.SERIAL. The module
# reads the same names (operations/module_names.h), and so do the awk parts
# (nkfstab.awk, nksmb.awk: awk cannot source this file). Whatever stands under
# one of them is the module's, whoever wrote it.
RE_NK_VOLUME_DIR='^/mnt/zorv/[0-9]+\.[0-9]+$'
RE_NK_NFS_DIR='^/nfs[0-9]+\.[0-9]+$'
RE_NK_SHARE='^disk[0-9]+\.[0-9]+$'
RE_NK_TARGET='^iqn\.vozizoduvivod:disk[0-9]+\.vol[0-9]+'

# nk_mount_dir PATH: PATH (without trailing slashes) is one of the module's
# two mount points of a volume.
nk_mount_dir() { [[ $1 =~ $RE_NK_VOLUME_DIR || $1 =~ $RE_NK_NFS_DIR ]]; }

# A rewrite drops the entries of a name the module withdraws, whether it saw
# them or not (a restored backup, an earlier life of the slot): the script's
# "withdraw" operation puts a line WITHDRAW_MARK NAME into the module's
# temporary file, and the merge reads it back. No other operation writes such
# a line there, but for the targets configurator's -o, which copies the live
# file's own lines: its merge counts no line that the live file holds.
WITHDRAW_MARK='#nk-withdraw '

# add_withdrawal NAME: records in FILE.nk that NAME is withdrawn.
add_withdrawal() {
  need_nk
  printf '%s%s\n' "$WITHDRAW_MARK" "$1" >>"$NK" || die "cannot write $NK_NAME"
}

# withdrawn_mark LINE: true for a line add_withdrawal wrote; then
# WITHDRAWN[NAME] is set (declare -A WITHDRAWN=() before the first call).
withdrawn_mark() {
  [[ $1 == "$WITHDRAW_MARK"* ]] || return 1
  WITHDRAWN[${1#"$WITHDRAW_MARK"}]=1
}

# ---------------------------------------------------------------- files

# atomic_install CANDIDATE DEST: flush CANDIDATE and rename it over DEST,
# taking DEST's owner and mode when DEST exists (the owner is already DEST's
# when both belong to this process's user and group).
atomic_install() {
  local cand=$1 dest=$2
  if [[ -e $dest ]]; then
    if ! [[ -O $dest && -G $dest && -O $cand && -G $cand ]]; then
      chown --reference="$dest" -- "$cand" 2>/dev/null || true
    fi
    chmod --reference="$dest" -- "$cand" 2>/dev/null || true
  fi
  sync -- "$cand" || die "cannot flush $cand"
  mv -f -- "$cand" "$dest" || die "cannot rename $cand to $dest"
  sync -- "${dest%/*}/" 2>/dev/null || true
}

# remove_temps: removes the temporary files not renamed into place (the
# script's exit trap; rm runs only when one is left).
remove_temps() {
  local f left=()
  for f in "${TMPFILES[@]}"; do
    if [[ -e $f || -L $f ]]; then left+=("$f"); fi
  done
  if ((${#left[@]})); then rm -f -- "${left[@]}"; fi
}

# new_temp DEST: sets TMP to a new empty file in DEST's directory, removed
# when the script exits unless it was renamed into place. The file is made as
# mktemp makes it (a name not taken, created exclusively, mode 0600), by the
# shell itself: a program the less for every file a script replaces. The
# scripts run with umask 022, which it puts back.
new_temp() {
  local dest=$1 i rc
  trap remove_temps EXIT
  for ((i = 0; i < 20; i++)); do
    TMP=${dest%/*}/.${dest##*/}.$$.$RANDOM$RANDOM
    [[ ! -e $TMP && ! -L $TMP ]] || continue
    umask 077
    set -C # noclobber: the file is created with O_EXCL
    { : >"$TMP"; } 2>/dev/null
    rc=$?
    set +C
    umask 022
    if ((rc == 0)); then
      TMPFILES+=("$TMP")
      return 0
    fi
    [[ -e $TMP || -L $TMP ]] || break # not a name taken: the directory refuses
  done
  die "cannot create a temporary file beside $dest"
}

# atomic_copy SRC DEST: DEST becomes a copy of SRC; SRC stays.
atomic_copy() {
  local src=$1 dest=$2
  [[ -f $src ]] || die "no such file: $src"
  new_temp "$dest"
  cp -p -- "$src" "$TMP" || die "cannot copy $src"
  atomic_install "$TMP" "$dest"
}

# atomic_move SRC DEST: SRC, flushed, is renamed to DEST.
atomic_move() {
  local src=$1 dest=$2
  [[ -f $src ]] || die "no such file: $src"
  sync -- "$src" || die "cannot flush $src"
  mv -f -- "$src" "$dest" || die "cannot rename $src to $dest"
  sync -- "${dest%/*}/" 2>/dev/null || true
}

# read_lines FILE: LINES = the lines of FILE; NONL = 1 when its last line has
# no line feed.
read_lines() {
  LINES=()
  NONL=0
  [[ -f $1 ]] || return 0
  mapfile LINES <"$1"
  local n=${#LINES[@]}
  if ((n)) && [[ ${LINES[n - 1]} != *$'\n' ]]; then NONL=1; fi
  LINES=("${LINES[@]%$'\n'}")
}

# Output being built: OUT holds lines; OUT_NONL = 1 while the last element is
# the live file's last line that had no line feed.
out_add() {
  OUT+=("$@")
  OUT_NONL=0
}

write_out() {
  local file=$1 n=${#OUT[@]}
  {
    if ((n > 1)); then printf '%s\n' "${OUT[@]:0:n-1}"; fi
    if ((n > 0)); then
      if ((OUT_NONL)); then printf '%s' "${OUT[n - 1]}"; else printf '%s\n' "${OUT[n - 1]}"; fi
    fi
  } >"$file" || die "cannot write $file"
}

# ---------------------------------------------------------------- managed files

# manage_files LIVE NK OTHER...: the files (absolute, as the module names
# them) a script manages: the live file, the module's temporary file and the
# others rename accepts. Sets LIVE_NAME, NK_NAME, MANAGED_NAMES and the paths
# under ROOT, LIVE and NK (call set_root first).
manage_files() {
  LIVE_NAME=$1
  NK_NAME=$2
  MANAGED_NAMES=("$@")
  LIVE=$ROOT$LIVE_NAME
  NK=$ROOT$NK_NAME
}

managed_file() {
  local name
  for name in "${MANAGED_NAMES[@]}"; do
    [[ $1 != "$name" ]] || return 0
  done
  die "not a file this script manages: $1"
}

# create_nk: starts the empty temporary file.
create_nk() {
  [[ -d ${NK%/*} ]] || die "no such directory: ${NK_NAME%/*}"
  : >"$NK" || die "cannot create $NK_NAME"
}

# merge_into FILE: writes the merged file to FILE; a script whose merge does
# not build OUT defines its own.
merge_into() {
  merge
  write_out "$1"
}

# install_merged: the merged file replaces the live one, once check_merged
# accepts it; the temporary file is removed.
install_merged() {
  need_nk
  new_temp "$LIVE"
  merge_into "$TMP"
  check_merged "$TMP"
  atomic_install "$TMP" "$LIVE"
  rm -f -- "$NK"
}

# rename_managed FROM TO: FROM and TO are two managed files. NK to LIVE
# merges; from LIVE copies (the live file stays until another replaces it);
# other pairs are plain renames.
rename_managed() {
  local from=$1 to=$2
  managed_file "$from"
  managed_file "$to"
  [[ $from != "$to" ]] || die "cannot rename $from to itself"
  if [[ $from == "$NK_NAME" && $to == "$LIVE_NAME" ]]; then
    install_merged
  elif [[ $from == "$LIVE_NAME" ]]; then
    atomic_copy "$ROOT$from" "$ROOT$to"
  else
    atomic_move "$ROOT$from" "$ROOT$to"
  fi
}
