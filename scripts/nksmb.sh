#!/bin/bash
#
# nksmb.sh - reads and rewrites the Samba configuration for the storage module.
#
# The host runs this script on the module's behalf, one operation per call:
#
#   readcomments        print every comment line of smb.conf as "N:text"
#                       (N = its line number, counting from 1; text = the line)
#   readconfig          print the section headers and "key = value" lines of
#                       smb.conf, one per line, as they stand in the file (a
#                       setting continued with backslashes is printed as one
#                       line; comments, blank lines, lines without "=" and the
#                       lines before the first section header are left out)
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
# How a rewrite keeps what the module does not own
# -------------------------------------------------
# The module rebuilds smb.conf from its model (create, then addsection and
# addentry for every section it read, addcomment to put comments back, then
# "rename smb.conf smb.conf.bak" and "rename smb.conf.nk smb.conf"). Its model
# holds only what its INI reader kept, so smb.conf.nk is not installed as it
# is. "rename smb.conf.nk smb.conf" merges instead:
#
#   - The module owns the sections [global] and [disk<slot>.<volume>]. Every
#     other section, every comment, blank or unreadable line and every line
#     before the first section header is copied from the live file verbatim,
#     in its place. Comments written with addcomment are not used: the live
#     file's comments already stand where they belong.
#   - In an owned section that smb.conf.nk holds, each "key = value" line of
#     the live file is matched with the first unused entry of that key in
#     smb.conf.nk: same value: the line stays as it is; other value: the line
#     is rewritten in its place (same indentation); no such entry: the line is
#     dropped (the module wrote the section without it). Entries of
#     smb.conf.nk that matched no line are inserted after the section's last
#     "key = value" line.
#   - An owned section that smb.conf.nk does not hold loses its header and its
#     "key = value" lines when it has any (the module read it and left it out:
#     a removed share); its comments and blank lines stay. An owned section
#     without any key is kept: the module never saw it.
#   - Owned sections of smb.conf.nk that the live file lacks are appended at
#     the end, when they hold at least one entry.
#   - Lines continued with a backslash count as part of the line they continue.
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

no_line_breaks() {
  case $2 in
  *$'\n'* | *$'\r'*) die "$1 holds a line break: refused" ;;
  esac
}

# ---------------------------------------------------------------- syntax

RE_HEADER='^[[:space:]]*\[([^]]*)\]'
RE_COMMENT='^[[:space:]]*[#;]'
RE_COMMENT_OR_BLANK='^[[:space:]]*([#;]|$)'
RE_KEYLINE='^([[:space:]]*)([^=]*)=(.*)$'
RE_CONTINUED='\\[[:space:]]*$'

# header LINE: true for a section header; sets NAME.
header() {
  [[ $1 =~ $RE_HEADER ]] || return 1
  trim "${BASH_REMATCH[1]}"
  NAME=$TRIMMED
}

comment_or_blank() { [[ $1 =~ $RE_COMMENT_OR_BLANK ]]; }

# keyline LINE: true for "key = value"; sets INDENT, KEY and VAL.
keyline() {
  [[ $1 =~ $RE_KEYLINE ]] || return 1
  INDENT=${BASH_REMATCH[1]}
  local v=${BASH_REMATCH[3]}
  trim "${BASH_REMATCH[2]}"
  KEY=$TRIMMED
  [[ -n $KEY ]] || return 1
  trim "$v"
  VAL=$TRIMMED
}

continued() { [[ $1 =~ $RE_CONTINUED ]]; }

# logical_line INDEX: GROUP = LINES[INDEX] and the lines that continue it;
# JOINED = their text as one line (each backslash and the line break after it
# removed, the continuation's leading white space dropped).
logical_line() {
  local j=$1 n=${#LINES[@]}
  GROUP=("${LINES[j]}")
  JOINED=${LINES[j]}
  while continued "${LINES[j]}" && ((j + 1 < n)); do
    ((j++))
    GROUP+=("${LINES[j]}")
    trim "${LINES[j]}"
    JOINED="${JOINED%\\*}$TRIMMED"
  done
}

RE_SHARE='^disk[0-9]+\.[0-9]+$'
owned() { [[ $1 == global || $1 =~ $RE_SHARE ]]; }

# ---------------------------------------------------------------- paths

set_root
manage_files /etc/samba/smb.conf /etc/samba/smb.conf.nk /etc/samba/smb.conf.bak

need_nk() { [[ -f $NK ]] || die "$NK_NAME does not exist (run create first)"; }

# ---------------------------------------------------------------- reading

op_readcomments() {
  [[ -f $LIVE ]] || return 0
  read_lines "$LIVE"
  local i
  for i in "${!LINES[@]}"; do
    if [[ ${LINES[i]} =~ $RE_COMMENT ]]; then printf '%d:%s\n' $((i + 1)) "${LINES[i]}"; fi
  done
}

# Continued lines are printed joined, so the reader sees each setting whole;
# lines Samba ignores (no "=") are not printed.
op_readconfig() {
  [[ -f $LIVE ]] || return 0
  read_lines "$LIVE"
  local i=0 n=${#LINES[@]} in=0
  while ((i < n)); do
    if header "${LINES[i]}"; then
      in=1
      printf '%s\n' "${LINES[i]}"
      ((i++))
      continue
    fi
    if comment_or_blank "${LINES[i]}"; then
      ((i++))
      continue
    fi
    logical_line "$i"
    if ((in)) && [[ $JOINED == *=* ]]; then printf '%s\n' "$JOINED"; fi
    i=$((i + ${#GROUP[@]}))
  done
}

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
# dispatched here, before the shell has even read the merging code below.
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

# ---------------------------------------------------------------- merging

# load_temp: the owned sections of smb.conf.nk.
#   T_ORDER: names in first-seen order; T_SEEN[name]=1
#   TK[i], TV[i], TU[i] (0 = unused): entries
#   T_SEC[name] = indices of its entries; T_IDX[name LF key] = unused indices
load_temp() {
  T_ORDER=()
  TK=()
  TV=()
  TU=()
  declare -gA T_SEEN=() T_SEC=() T_IDX=()
  read_lines "$NK"
  local line cur="" i
  for line in "${LINES[@]}"; do
    if header "$line"; then
      cur=""
      owned "$NAME" || continue
      cur=$NAME
      if [[ -z ${T_SEEN[$cur]+x} ]]; then
        T_SEEN[$cur]=1
        T_ORDER+=("$cur")
        T_SEC[$cur]=""
      fi
      continue
    fi
    [[ -n $cur ]] || continue
    comment_or_blank "$line" && continue
    keyline "$line" || continue
    i=${#TK[@]}
    TK+=("$KEY")
    TV+=("$VAL")
    TU+=(0)
    T_SEC[$cur]+=" $i"
    T_IDX[$cur$'\n'$KEY]+=" $i"
  done
}

# take SECTION KEY: sets TAKEN to the first unused entry (or -1) and uses it.
take() {
  local k=$1$'\n'$2 list
  TAKEN=-1
  list=${T_IDX[$k]-}
  [[ -n ${list// /} ]] || return 0
  list=${list# }
  TAKEN=${list%% *}
  if [[ $list == *' '* ]]; then T_IDX[$k]=" ${list#* }"; else T_IDX[$k]=""; fi
  TU[TAKEN]=1
}

# close_section: inserts the unused entries of the open owned section.
close_section() {
  [[ -n $CUR && $CUR_IN_TEMP == 1 ]] || return 0
  local i add=() idx
  read -ra idx <<<"${T_SEC[$CUR]}"
  for i in "${idx[@]}"; do
    if ((TU[i] == 0)); then
      add+=("${CUR_INDENT}${TK[i]} = ${TV[i]}")
      TU[i]=1
    fi
  done
  ((${#add[@]})) || return 0
  if ((CUR_INS == ${#OUT[@]})); then
    out_add "${add[@]}"
  else
    OUT=("${OUT[@]:0:CUR_INS}" "${add[@]}" "${OUT[@]:CUR_INS}")
  fi
}

# section_has_keys INDEX: true when the section whose header is LINES[INDEX]
# holds a "key = value" line.
section_has_keys() {
  local j=$(($1 + 1)) n=${#LINES[@]}
  while ((j < n)); do
    header "${LINES[j]}" && return 1
    if ! comment_or_blank "${LINES[j]}" && keyline "${LINES[j]}"; then return 0; fi
    ((j++))
  done
  return 1
}

merge() {
  load_temp
  read_lines "$LIVE"
  OUT=()
  OUT_NONL=0
  declare -gA L_SEEN=()
  local n=${#LINES[@]} last=$((${#LINES[@]} - 1)) i=0 line len verbatim
  CUR="" CUR_IN_TEMP=0 CUR_DROP=0 CUR_INS=0 CUR_INDENT=$'\t'
  while ((i < n)); do
    line=${LINES[i]}
    if header "$line"; then
      close_section
      CUR="" CUR_IN_TEMP=0 CUR_DROP=0
      if owned "$NAME"; then
        CUR=$NAME
        L_SEEN[$CUR]=1
        if [[ -n ${T_SEEN[$CUR]+x} ]]; then
          CUR_IN_TEMP=1
        elif section_has_keys "$i"; then
          CUR_DROP=1
        fi
      fi
      if ((!CUR_DROP)); then
        out_add "$line"
        if ((i == last && NONL)); then OUT_NONL=1; fi
      fi
      CUR_INS=${#OUT[@]}
      CUR_INDENT=$'\t'
      ((i++))
      continue
    fi
    verbatim=0
    if comment_or_blank "$line"; then
      GROUP=("$line")
      JOINED=$line
    else
      logical_line "$i"
    fi
    len=${#GROUP[@]}
    if [[ -z $CUR ]] || comment_or_blank "$line" || ! keyline "$JOINED"; then
      out_add "${GROUP[@]}"
      verbatim=1
    elif ((CUR_IN_TEMP)); then
      # A setting of an owned section the module wrote: keep, rewrite or drop.
      take "$CUR" "$KEY"
      if ((TAKEN >= 0)); then
        if [[ ${TV[TAKEN]} == "$VAL" ]]; then
          out_add "${GROUP[@]}"
          verbatim=1
        else
          out_add "${INDENT}${KEY} = ${TV[TAKEN]}"
        fi
        CUR_INS=${#OUT[@]}
        CUR_INDENT=$INDENT
      fi
    fi
    # A setting of an owned section the module left out is dropped.
    if ((verbatim && i + len - 1 == last && NONL)); then OUT_NONL=1; fi
    i=$((i + len))
  done
  close_section
  local name k add idx
  for name in "${T_ORDER[@]}"; do
    [[ -z ${L_SEEN[$name]+x} ]] || continue
    add=()
    read -ra idx <<<"${T_SEC[$name]}"
    for k in "${idx[@]}"; do add+=($'\t'"${TK[k]} = ${TV[k]}"); done
    ((${#add[@]})) || continue
    out_add "[$name]" "${add[@]}"
  done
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
