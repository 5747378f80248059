#!/bin/bash
#
# nksmb-full.sh - reads and rewrites the Samba configuration for the storage
# module: every operation of nksmb.sh, with all its checks. nksmb.sh, the
# script the host runs, writes plain one-line calls itself and hands every
# other call to this file, whose messages carry its name.
#
# The host runs nksmb.sh on the module's behalf, one operation per call:
#
#   readcomments        print every comment line of smb.conf as "N:text"
#                       (N = its line number, counting from 1; text = the line)
#   readconfig          print what Samba makes of smb.conf, as an INI text
#                       with each section and each key once (see below)
#   create              start the empty temporary file smb.conf.nk
#   addsection NAME     append "[NAME]" to smb.conf.nk
#   addentry KEY VALUE  append "<tab>KEY = VALUE" to smb.conf.nk
#   addcomment TEXT     append the comment line TEXT to smb.conf.nk
#   rename FROM TO      FROM and TO are two of /etc/samba/smb.conf,
#                       /etc/samba/smb.conf.nk and /etc/samba/smb.conf.bak
#
# Every path lies under $NK_SYSTEM_ROOT (unset: /). Exit code 0 on success;
# otherwise a message on stderr and a non-zero exit code, nothing written.
#
# How the file is read
# --------------------
# As Samba reads it: a line whose last character (white space aside) is a
# backslash continues on the next one, except a comment; white space runs
# in names and values count as one blank. Section names are compared without
# regard to case ("[Global]", "[ GLOBAL ]" and "[globals]" all name the
# global section); a section that appears twice is one section; settings
# before the first header are global ones. Parameter names are compared
# without regard to case and white space ("ValidUsers" is "valid users");
# of a parameter set twice in a section the last value counts. "include"
# lines are processed by Samba where they stand: readconfig neither follows
# nor prints them, and a rewrite keeps them in place. Lines Samba ignores
# (no "=", no parameter name) are not printed either.
#
# readconfig prints each section once, in the order of its first header,
# under the name that header gives it, and in it each parameter once, in the
# order of its first setting and with the value that counts.
#
# How a rewrite keeps what the module does not own
# -------------------------------------------------
# The module rebuilds smb.conf from its model (create, then addsection and
# addentry for every section it read, addcomment to put comments back, then
# "rename smb.conf smb.conf.bak" and "rename smb.conf.nk smb.conf"). Its model
# holds only what readconfig printed, so smb.conf.nk is not installed as it
# is. "rename smb.conf.nk smb.conf" merges instead, section and parameter
# names compared as above:
#
#   - The module owns the global section and the sections disk<slot>.<volume>
#     (any case). Every other section, every comment, blank, include or
#     unreadable line is copied from the live file verbatim, in its place.
#     Comments written with addcomment are not used: the live file's
#     comments already stand where they belong.
#   - In an owned section that smb.conf.nk holds, for each parameter of the
#     live section: smb.conf.nk has it with the value that counts now: every
#     line stays as it is; with another value: the line that counts (its
#     last setting) is rewritten in its place, same indentation and name;
#     not at all: its lines are dropped (the module wrote the section
#     without it). Parameters of smb.conf.nk that the live section lacks are
#     inserted after the last setting of the section's last appearance (or
#     after its header), so before any include line that follows.
#   - An owned section that smb.conf.nk does not hold loses its headers,
#     settings and include lines when it has any setting (the module read it
#     and left it out: a removed share); its comments and blank lines stay.
#     An owned section without any setting is kept: the module never saw it.
#     A global section is never removed.
#   - Owned sections of smb.conf.nk that the live file lacks are appended at
#     the end, when they hold at least one entry.
#   - A setting continued with backslashes counts as one line; rewritten, it
#     becomes one line.
#
# The merged file is checked with "testparm -s" before it replaces smb.conf;
# a file testparm rejects is not installed and smb.conf stays as it was. When
# testparm is not installed the file is installed unchecked (said on stderr).
# The new file is written next to smb.conf, flushed (sync) and renamed over
# it, so a crash leaves the old or the new file, never a torn one; it takes
# the owner and mode of the file it replaces.
#
# "rename smb.conf smb.conf.bak" copies the live file to smb.conf.bak (written
# the same safe way) and leaves smb.conf in place until the merged file
# replaces it, so there is no moment without smb.conf. "rename smb.conf.bak
# smb.conf" puts the backup back as it is. Other pairs are plain renames.
#
# Values cannot change the structure of the file: a name, key, value or
# comment holding a line feed or carriage return, a section name holding "["
# or "]", a key holding "=" or starting with "[", "#" or ";", a key or value
# ending with a backslash (it would swallow the next line), and a comment
# that does not start with "#" or ";" are refused.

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
PROG=nksmb.sh

no_line_breaks() {
  case $2 in
  *$'\n'* | *$'\r'*) die "$1 holds a line break: refused" ;;
  esac
}

# ---------------------------------------------------------------- syntax

RE_COMMENT='^[[:space:]]*[#;]'
RE_CONTINUED='\\[[:space:]]*$'

continued() { [[ $1 =~ $RE_CONTINUED ]]; }

# ---------------------------------------------------------------- paths

set_root
manage_files /etc/samba/smb.conf /etc/samba/smb.conf.nk /etc/samba/smb.conf.bak

need_nk() { [[ -f $NK ]] || die "$NK_NAME does not exist (run create first)"; }

# ---------------------------------------------------------------- writing

op_addsection() {
  local name=$1
  no_line_breaks "section name" "$name"
  [[ $name != *[][]* ]] || die "section name holds '[' or ']': refused"
  trim "$name"
  [[ -n $TRIMMED ]] || die "empty section name: refused"
  need_nk
  printf '[%s]\n' "$name" >>"$NK" || die "cannot write $NK_NAME"
}

op_addentry() {
  local key=$1 value=$2
  no_line_breaks "key" "$key"
  no_line_breaks "value" "$value"
  [[ $key != *=* ]] || die "key holds '=': refused"
  trim "$key"
  [[ -n $TRIMMED ]] || die "empty key: refused"
  case $TRIMMED in
  '['* | '#'* | ';'*) die "key starts with '${TRIMMED:0:1}': refused" ;;
  esac
  ! continued "$key" || die "key ends with a backslash: refused"
  ! continued "$value" || die "value ends with a backslash: refused"
  need_nk
  printf '\t%s = %s\n' "$key" "$value" >>"$NK" || die "cannot write $NK_NAME"
}

op_addcomment() {
  local text=$1
  no_line_breaks "comment" "$text"
  [[ $text =~ $RE_COMMENT ]] || die "not a comment (must start with '#' or ';'): refused"
  need_nk
  printf '%s\n' "$text" >>"$NK" || die "cannot write $NK_NAME"
}

# The one-line operations run once for every line of a rewrite, so they are
# dispatched here, before the shell has even read the reading and merging
# code below.
if (($# >= 1)); then
  case $1 in
  create | addsection | addentry | addcomment)
    OP=$1
    shift
    case $OP in
    create) nargs 0 $# && create_nk ;;
    addsection) nargs 1 $# && op_addsection "$1" ;;
    addentry) nargs 2 $# && op_addentry "$1" "$2" ;;
    addcomment) nargs 1 $# && op_addcomment "$1" ;;
    esac
    exit
    ;;
  esac
fi

# ---------------------------------------------------------------- reading

# The readings and the merge parse the file in one pass of awk, beside this
# script: nksmb.awk reads it as described above.
SMB_AWK=${NK_SELF%/*}/nksmb.awk

# Include lines are neither followed nor printed.
op_readcomments() {
  [[ -f $LIVE ]] || return 0
  awk -v op=readcomments -f "$SMB_AWK" "$LIVE" || die "cannot read $LIVE_NAME"
}

op_readconfig() {
  [[ -f $LIVE ]] || return 0
  awk -v op=readconfig -f "$SMB_AWK" "$LIVE" || die "cannot read $LIVE_NAME"
}

# ---------------------------------------------------------------- merging

# merge_into FILE: FILE = the live file with smb.conf.nk's owned sections
# merged in (a missing last line feed of the live file kept where its last
# line ends the merged file).
merge_into() {
  local live=/dev/null
  NONL=0
  if [[ -f $LIVE ]]; then
    live=$LIVE
    read_lines "$LIVE"
  fi
  awk -v op=merge -v nonl="$NONL" -f "$SMB_AWK" "$live" "$NK" >"$1" ||
    die "cannot merge $NK_NAME into $LIVE_NAME"
}

# check_merged FILE: testparm must accept the merged file.
check_merged() {
  if command -v testparm >/dev/null 2>&1; then
    local msg
    if ! msg=$(testparm -s "$1" 2>&1 >/dev/null); then
      die "testparm rejects the new configuration; $LIVE_NAME left as it was: ${msg//$'\n'/ }"
    fi
  else
    note "testparm is not installed: installing $LIVE_NAME unchecked"
  fi
}

# ---------------------------------------------------------------- main

(($# >= 1)) || die "usage: $PROG readcomments|readconfig|create|addentry|addcomment|addsection|rename [ARGUMENTS]"
OP=$1
shift
case $OP in
readcomments) nargs 0 $# && op_readcomments ;;
readconfig) nargs 0 $# && op_readconfig ;;
# create, addsection, addentry and addcomment were dispatched above.
rename) nargs 2 $# && rename_managed "$1" "$2" ;;
*) die "unknown operation: $OP" ;;
esac
