#!/bin/bash
#
# nkexports-full.sh - rewrites /etc/exports for the storage module: every
# operation of nkexports.sh, with all its checks. nkexports.sh, the script
# the host runs, writes plain one-line calls itself and hands every other
# call to this file, whose messages carry its name.
#
# The host runs nkexports.sh on the module's behalf, one operation per call:
#
#   create               start the empty temporary file /etc/exports.nk
#   addentry LINE        append one export line ("PATH HOST(OPTIONS) ...") to
#                        /etc/exports.nk
#   withdraw PATH        PATH (/nfsS.V) is withdrawn: the rename drops every
#                        line of it, exported or not, unless exports.nk lists
#                        it
#   rename FROM TO       FROM and TO are two of /etc/exports, /etc/exports.nk,
#                        /etc/exports.bak and /etc/exports.err
#
# Every path lies under $NK_SYSTEM_ROOT (unset: /). Exit code 0 on success;
# otherwise a message on stderr and a non-zero exit code, nothing written.
#
# How a rewrite keeps what the module does not own
# -------------------------------------------------
# The module rebuilds /etc/exports from its reading of "exportfs -v" (create,
# one addentry per export, "rename /etc/exports /etc/exports.bak", "rename
# /etc/exports.nk /etc/exports", and after a failed reload "rename
# /etc/exports /etc/exports.err" and "rename /etc/exports.bak /etc/exports").
# That reading carries the kernel's full option lists and the names exportfs
# resolved (recorder1 listed as recorder1.example.com, "*" as <world>), so
# exports.nk is not installed as it is. "rename /etc/exports.nk /etc/exports"
# merges instead:
#
#   - The module owns the exports of /nfs<slot>.<volume>. Every other line
#     (other paths, comments, blank lines) is copied from the live file
#     verbatim, in its place; addentry lines for other paths are not used.
#   - An owned export that exports.nk lists gets exactly the clients listed
#     there, whatever form the live file gives them ("*", "(rw)" and
#     "host (rw)" for every host, @netgroup, wildcards, IPv6, networks): a
#     live client that names one of them stays exactly as written (its own
#     options, not the kernel's); any other client is dropped; listed hosts
#     the path's live lines lack are added at the end of its first line, as
#     the module wrote them. Two hosts name the same client when they are the
#     same text, both every host ("*" or none), or host names of which one is
#     the other's full name. Option words such as "-ro" stay while a client
#     of their line stays. An unchanged line stays byte for byte; a changed
#     one is written again from its words (with its comment); a line left
#     without clients is dropped.
#   - An owned export that exports.nk lacks is dropped (all its lines) when
#     the server's export table (/var/lib/nfs/etab, what "exportfs -v"
#     lists) holds its path: the module read it and left it out; or when the
#     module withdrew the path ("withdraw": a stale export of a volume's
#     names, exported or not). Any other one the table lacks stays: the
#     module never saw it (its directory is missing, its clients did not
#     resolve).
#   - Owned exports.nk lines whose path the live file lacks are appended at
#     the end, as the module wrote them.
#   - Lines continued with a backslash count as one line.
#
# No validator checks an exports file without applying it; the module's
# reload ("exportfs -ra") is the check, and it puts the previous file back
# when the reload fails. The new file is written next to /etc/exports,
# flushed (sync) and renamed over it, so a crash leaves the old or the new
# file, never a torn one; it takes the owner and mode of the file it
# replaces. A rename from /etc/exports copies it, leaving the live file in
# place until another one replaces it (so there is never a moment without
# one); a rename from exports.bak or exports.err to /etc/exports puts that
# file back as it is; other pairs are plain renames.
#
# Values cannot change the structure of the file: a line holding a line feed,
# carriage return or "#", a path that is not absolute, and a client that is
# not HOST(OPTIONS) with a host free of blanks, "(" and ")" are refused.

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
PROG=nkexports.sh

# ---------------------------------------------------------------- syntax

RE_CLIENT='^[^()[:space:]]+\([^()[:space:]]*\)$'
RE_CONTINUED='\\$'

# words TEXT: sets PATHWORD, EPATH (PATHWORD unquoted, without trailing
# slashes), WORDS (the words after it) and COMMENT (from "#" on); false for a
# line without words.
words() {
  local text=$1 code w
  COMMENT=""
  code=$text
  if [[ $text == *'#'* ]]; then
    code=${text%%#*}
    COMMENT=#${text#*#}
  fi
  read -r -a w <<<"$code"
  ((${#w[@]})) || return 1
  PATHWORD=${w[0]}
  WORDS=("${w[@]:1}")
  EPATH=$PATHWORD
  if [[ $EPATH == \"*\" ]]; then
    EPATH=${EPATH#\"}
    EPATH=${EPATH%\"}
  fi
  while [[ $EPATH == ?*/ ]]; do EPATH=${EPATH%/}; done
}

# ---------------------------------------------------------------- paths

set_root
manage_files /etc/exports /etc/exports.nk /etc/exports.bak /etc/exports.err
ETAB=$ROOT/var/lib/nfs/etab

need_nk() { [[ -f $NK ]] || die "$NK_NAME does not exist (run create first)"; }

# ---------------------------------------------------------------- operations

op_addentry() {
  local line=$1 w
  case $line in
  *$'\n'* | *$'\r'*) die "export line holds a line break: refused" ;;
  *'#'*) die "export line holds '#': refused" ;;
  esac
  words "$line" || die "empty export line: refused"
  [[ $PATHWORD == /* ]] || die "export path is not absolute: $PATHWORD"
  ((${#WORDS[@]})) || die "export line without a client: refused"
  for w in "${WORDS[@]}"; do
    [[ $w =~ $RE_CLIENT ]] || die "not a client of the form HOST(OPTIONS): $w"
  done
  need_nk
  printf '%s\n' "$line" >>"$NK" || die "cannot write $NK_NAME"
}

op_withdraw() {
  local path=$1
  while [[ $path == ?*/ ]]; do path=${path%/}; done
  [[ $path =~ $RE_NK_NFS_DIR ]] || die "not an export directory of the module's volumes: $1"
  add_withdrawal "$path"
}

# client_host WORD: CHOST = the host of a client word, the text before "("
# ("" for "(rw)": every host, as "*").
client_host() { CHOST=${1%%(*}; }

# same_client A B: the hosts name the same client: the same text, "" and "*"
# (every host), or host names of which one is the other's full name (exportfs
# lists a name as it resolved it: recorder1 as recorder1.example.com).
RE_NAME='^[a-z0-9.-]+$'
same_client() {
  local a=${1,,} b=${2,,}
  [[ -n $a ]] || a='*'
  [[ -n $b ]] || b='*'
  [[ $a == "$b" ]] && return 0
  [[ $a =~ $RE_NAME && $b =~ $RE_NAME ]] || return 1
  [[ $b == "$a".* || $a == "$b".* ]]
}

# listed_in LIST HOST: some client word of the LF-separated LIST names HOST.
listed_in() {
  local w
  while IFS= read -r w; do
    [[ -n $w ]] || continue
    client_host "$w"
    if same_client "$CHOST" "$2"; then return 0; fi
  done <<<"$1"
  return 1
}

# merge: OUT = the live exports with the owned lines of exports.nk merged in.
merge() {
  local -A tline=() tclients=() lclients=() first=() inlive=() seen=()
  declare -gA WITHDRAWN=()
  local order=() line w
  read_lines "$NK"
  for line in "${LINES[@]}"; do
    withdrawn_mark "$line" && continue
    if ! words "$line" || ! [[ $EPATH =~ $RE_NK_NFS_DIR ]]; then continue; fi
    [[ -n ${tclients[$EPATH]+x} ]] || order+=("$EPATH")
    tline[$EPATH]=$line
    tclients[$EPATH]=""
    for w in "${WORDS[@]}"; do tclients[$EPATH]+="$w"$'\n'; done
  done

  # The exports the module read: the paths of the server's export table.
  local ep rest
  if [[ -r $ETAB ]]; then
    while read -r ep rest; do
      while [[ $ep == ?*/ ]]; do ep=${ep%/}; done
      seen[$ep]=1
    done <"$ETAB"
  fi

  # Live file as logical lines: LG[k] its physical lines (LF-separated), LJ[k]
  # their text joined.
  read_lines "$LIVE"
  local LG=() LJ=() n=${#LINES[@]} i=0 g j
  while ((i < n)); do
    g=${LINES[i]}
    j=${LINES[i]}
    while [[ ${LINES[i]} =~ $RE_CONTINUED ]] && ((i + 1 < n)); do
      ((i++))
      g+=$'\n'${LINES[i]}
      j="${j%\\} ${LINES[i]}"
    done
    LG+=("$g")
    LJ+=("$j")
    ((i++))
  done
  local k
  for k in "${!LJ[@]}"; do
    if ! words "${LJ[k]}" || ! [[ $EPATH =~ $RE_NK_NFS_DIR ]]; then continue; fi
    for w in "${WORDS[@]}"; do
      [[ $w == -* ]] || lclients[$EPATH]+="$w"$'\n'
    done
  done

  OUT=()
  OUT_NONL=0
  local keep=() changed clients add phys
  for k in "${!LJ[@]}"; do
    if ! words "${LJ[k]}" || ! [[ $EPATH =~ $RE_NK_NFS_DIR ]] ||
      [[ -z ${tclients[$EPATH]+x} && -z ${seen[$EPATH]+x} && -z ${WITHDRAWN[$EPATH]+x} ]]; then
      # Not the module's, or an export of its own it never saw (the server
      # does not export it) nor withdrew: kept as it stands.
      mapfile -t phys <<<"${LG[k]}"
      out_add "${phys[@]}"
      if ((k == ${#LJ[@]} - 1 && NONL)); then OUT_NONL=1; fi
      continue
    fi
    inlive[$EPATH]=1
    # An export the module read and left out, or withdrew, goes.
    [[ -n ${tclients[$EPATH]+x} ]] || continue
    keep=()
    changed=0
    clients=0
    for w in "${WORDS[@]}"; do
      client_host "$w"
      if [[ $w == -* ]]; then
        keep+=("$w")
      elif listed_in "${tclients[$EPATH]}" "$CHOST"; then
        keep+=("$w")
        ((clients++))
      else
        changed=1 # a client the module's list for the export leaves out
      fi
    done
    if ((changed && !clients)); then
      # Default options ("-ro") stay only with clients of their own line.
      keep=()
    fi
    if [[ -z ${first[$EPATH]+x} ]]; then
      first[$EPATH]=1
      mapfile -t add <<<"${tclients[$EPATH]%$'\n'}"
      for w in "${add[@]}"; do
        [[ -n $w ]] || continue
        client_host "$w"
        if ! listed_in "${lclients[$EPATH]-}" "$CHOST"; then
          keep+=("$w")
          ((clients++))
          changed=1
        fi
      done
    fi
    if ((!changed)); then
      mapfile -t phys <<<"${LG[k]}"
      out_add "${phys[@]}"
      if ((k == ${#LJ[@]} - 1 && NONL)); then OUT_NONL=1; fi
    elif ((clients)); then
      line="$PATHWORD ${keep[*]}"
      [[ -z $COMMENT ]] || line+=" $COMMENT"
      out_add "$line"
    fi
  done
  local p
  for p in "${order[@]}"; do
    [[ -n ${inlive[$p]+x} ]] || out_add "${tline[$p]}"
  done
}

# check_merged FILE: no validator checks an exports file without applying it;
# the module's reload is the check.
check_merged() { :; }

# ---------------------------------------------------------------- main

(($# >= 1)) || die "usage: $PROG create|addentry|withdraw|rename [ARGUMENTS]"
OP=$1
shift
case $OP in
create) nargs 0 $# && create_nk ;;
addentry) nargs 1 $# && op_addentry "$1" ;;
withdraw) nargs 1 $# && op_withdraw "$1" ;;
rename) nargs 2 $# && rename_managed "$1" "$2" ;;
*) die "unknown operation: $OP" ;;
esac
