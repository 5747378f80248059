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

RE_HEADER='^[[:space:]]*\[([^]]*)\]'
RE_COMMENT='^[[:space:]]*[#;]'
RE_COMMENT_OR_BLANK='^[[:space:]]*([#;]|$)'
RE_KEYLINE='^([[:space:]]*)([^=]*)=(.*)$'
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

# ---------------------------------------------------------------- names

# collapse TEXT: COLLAPSED = TEXT with every run of white space made one
# blank and none left at either end, as Samba reads names and values.
collapse() {
  local s=${1//[[:space:]]/ }
  while [[ $s == *'  '* ]]; do s=${s//'  '/' '}; done
  s=${s# }
  COLLAPSED=${s% }
}

# squeeze NAME: SQUEEZED = NAME in lower case without any white space. Two
# parameter names name the same parameter when they squeeze alike.
squeeze() {
  local s=${1//[[:space:]]/}
  SQUEEZED=${s,,}
}

# section_id NAME: ID = the section a header names. Any spelling of "global"
# or "globals" (case and white space do not matter) is "global"; any other
# name counts in lower case with its white space collapsed.
section_id() {
  squeeze "$1"
  if [[ $SQUEEZED == global || $SQUEEZED == globals ]]; then
    ID=global
    return
  fi
  collapse "$1"
  ID=${COLLAPSED,,}
}

owned() { [[ $1 == global || $1 =~ $RE_NK_SHARE ]]; }

# ---------------------------------------------------------------- reading

# logical_line INDEX: GROUP = LINES[INDEX] and the lines that continue it;
# JOINED = their text as one line (each final backslash, the white space
# after it and the line break removed).
logical_line() {
  local j=$1 n=${#LINES[@]}
  GROUP=("${LINES[j]}")
  JOINED=${LINES[j]}
  while continued "${LINES[j]}" && ((j + 1 < n)); do
    ((j++))
    GROUP+=("${LINES[j]}")
    JOINED="${JOINED%\\*}${LINES[j]}"
  done
}

# item KIND LINES [NAME KEY SQUEEZED VALUE INDENT]: records the logical line
# that starts at line AT of block BLOCK.
item() {
  IT_KIND+=("$1")
  IT_FIRST+=("$AT")
  IT_LEN+=("$2")
  IT_BLOCK+=("$BLOCK")
  IT_NAME+=("${3-}")
  IT_KEY+=("${4-}")
  IT_SQ+=("${5-}")
  IT_VAL+=("${6-}")
  IT_INDENT+=("${7-}")
}

# parse: LINES as Samba reads them, one item per logical line in file order:
#   IT_KIND      H section header, S setting, I "include" line, O anything
#                else (comment, blank line, line without "=" or without a
#                parameter name: Samba ignores or refuses those)
#   IT_FIRST, IT_LEN   the item's lines in LINES
#   IT_BLOCK     0 for the lines before the first header (Samba takes their
#                settings for global ones), b for header b and the lines after
#                it up to the next header
#   IT_NAME      header: the name with its white space collapsed
#   IT_KEY, IT_SQ, IT_VAL, IT_INDENT   setting: the name as written, the name
#                squeezed, the value collapsed, the indentation
#   BL_ID[b]     the section of block b (block 0: global)
# Comment lines do not continue; a setting's final backslash joins the next
# line to it, as Samba joins them.
parse() {
  IT_KIND=() IT_FIRST=() IT_LEN=() IT_BLOCK=() IT_NAME=() IT_KEY=() IT_SQ=() IT_VAL=() IT_INDENT=()
  BL_ID=(global)
  BLOCK=0
  AT=0
  local n=${#LINES[@]} len indent key value
  while ((AT < n)); do
    if [[ ${LINES[AT]} =~ $RE_HEADER ]]; then
      section_id "${BASH_REMATCH[1]}"
      collapse "${BASH_REMATCH[1]}"
      BL_ID+=("$ID")
      BLOCK=$((${#BL_ID[@]} - 1))
      item H 1 "$COLLAPSED"
      AT=$((AT + 1))
      continue
    fi
    if [[ ${LINES[AT]} =~ $RE_COMMENT_OR_BLANK ]]; then
      item O 1
      AT=$((AT + 1))
      continue
    fi
    logical_line "$AT"
    len=${#GROUP[@]}
    if [[ $JOINED =~ $RE_KEYLINE ]]; then
      indent=${BASH_REMATCH[1]}
      value=${BASH_REMATCH[3]}
      trim "${BASH_REMATCH[2]}"
      key=$TRIMMED
      squeeze "$key"
      if [[ -n $SQUEEZED && $key != '['* ]]; then
        collapse "$value"
        if [[ $SQUEEZED == include ]]; then
          item I "$len" "" "$key" "$SQUEEZED" "$COLLAPSED" "$indent"
        else
          item S "$len" "" "$key" "$SQUEEZED" "$COLLAPSED" "$indent"
        fi
        AT=$((AT + len))
        continue
      fi
    fi
    item O "$len"
    AT=$((AT + len))
  done
}

op_readcomments() {
  [[ -f $LIVE ]] || return 0
  read_lines "$LIVE"
  local i
  for i in "${!LINES[@]}"; do
    if [[ ${LINES[i]} =~ $RE_COMMENT ]]; then printf '%d:%s\n' $((i + 1)) "${LINES[i]}"; fi
  done
}

# sections [OWNED]: what Samba makes of the parsed items: each section once,
# in the order of its first header (global first when settings stand before
# any header), under the name its first header gives it; in it each
# parameter once, in the order of its first setting, with the value of its
# last one. With OWNED, only the module's sections.
#   SC_ORDER: ids; SC_NAME[id]: name; SC_LIST[id]: its entries " i j ...";
#   SC_AT[id LF squeezed key]: entry; EN_KEY[i], EN_SQ[i], EN_VAL[i]:
#   entries (the name as first written, squeezed, the value that counts)
sections() {
  SC_ORDER=() EN_KEY=() EN_SQ=() EN_VAL=()
  declare -gA SC_NAME=() SC_LIST=() SC_AT=()
  local k id at
  for k in "${!IT_KIND[@]}"; do
    [[ ${IT_KIND[k]} == [HS] ]] || continue
    id=${BL_ID[IT_BLOCK[k]]}
    if (($#)) && ! owned "$id"; then continue; fi
    if [[ -z ${SC_NAME[$id]+x} ]]; then
      SC_ORDER+=("$id")
      SC_NAME[$id]=global
      if [[ ${IT_KIND[k]} == H ]]; then SC_NAME[$id]=${IT_NAME[k]}; fi
      SC_LIST[$id]=""
    fi
    [[ ${IT_KIND[k]} == S ]] || continue
    at=${SC_AT[$id$'\n'${IT_SQ[k]}]-}
    if [[ -z $at ]]; then
      at=${#EN_KEY[@]}
      SC_AT[$id$'\n'${IT_SQ[k]}]=$at
      SC_LIST[$id]+=" $at"
      EN_KEY+=("${IT_KEY[k]}")
      EN_SQ+=("${IT_SQ[k]}")
      EN_VAL+=("")
    fi
    EN_VAL[at]=${IT_VAL[k]}
  done
}

# Include lines are neither followed nor printed.
op_readconfig() {
  [[ -f $LIVE ]] || return 0
  read_lines "$LIVE"
  parse
  sections
  local id at idx=()
  for id in "${SC_ORDER[@]}"; do
    printf '[%s]\n' "${SC_NAME[$id]}"
    read -ra idx <<<"${SC_LIST[$id]}"
    for at in "${idx[@]}"; do
      collapse "${EN_KEY[at]}"
      printf '%s = %s\n' "$COLLAPSED" "${EN_VAL[at]}"
    done
  done
}

# ---------------------------------------------------------------- merging

# out_item K: the lines of item K as they stand.
out_item() {
  local first=${IT_FIRST[$1]} len=${IT_LEN[$1]}
  out_add "${LINES[@]:first:len}"
  if ((NONL && first + len == ${#LINES[@]})); then OUT_NONL=1; fi
}

# missing ID INDENT: MISSING = the lines of the settings of smb.conf.nk's
# section ID that the live section lacks.
missing() {
  local id=$1 indent=$2 at idx=()
  MISSING=()
  read -ra idx <<<"${SC_LIST[$id]}"
  for at in "${idx[@]}"; do
    [[ -n ${L_LAST[$id$'\n'${EN_SQ[at]}]+x} ]] || MISSING+=("$indent${EN_KEY[at]} = ${EN_VAL[at]}")
  done
}

# merge: OUT = the live file with smb.conf.nk's owned sections merged in.
merge() {
  # The module's sections, from smb.conf.nk.
  read_lines "$NK"
  parse
  sections owned
  read_lines "$LIVE"
  parse
  # Where each owned section of the live file stands: L_LAST[id LF key] =
  # the item of the key's last setting (the one Samba keeps), L_HAS[id] set
  # when the section holds a setting, L_END[id] = the item after which new
  # settings go (its last block's last setting, or that block's header; an
  # include line may open other sections, so new settings go before any
  # include that follows), L_INDENT[id] = that setting's indentation.
  declare -gA L_LAST=() L_HAS=() L_END=() L_INDENT=()
  local k id at kind action
  for k in "${!IT_KIND[@]}"; do
    id=${BL_ID[IT_BLOCK[k]]}
    owned "$id" || continue
    case ${IT_KIND[k]} in
    H)
      L_END[$id]=$k
      L_INDENT[$id]=$'\t'
      ;;
    S)
      L_HAS[$id]=1
      L_LAST[$id$'\n'${IT_SQ[k]}]=$k
      L_END[$id]=$k
      L_INDENT[$id]=${IT_INDENT[k]}
      ;;
    esac
  done

  OUT=()
  OUT_NONL=0
  for k in "${!IT_KIND[@]}"; do
    id=${BL_ID[IT_BLOCK[k]]}
    kind=${IT_KIND[k]}
    action=keep
    if ! owned "$id" || [[ -z ${SC_NAME[global]+x} && $id == global ]]; then
      : # not the module's, or a [global] it did not write: as it stands
    elif [[ -z ${SC_NAME[$id]+x} ]]; then
      # A share the module read and left out: its header, settings and
      # include lines go; a section it never saw (no settings) stays.
      if [[ -n ${L_HAS[$id]+x} && $kind != O ]]; then action=drop; fi
    elif [[ $kind == S ]]; then
      at=${SC_AT[$id$'\n'${IT_SQ[k]}]-}
      if [[ -z $at ]]; then
        action=drop
      elif [[ ${L_LAST[$id$'\n'${IT_SQ[k]}]} == "$k" && ${EN_VAL[at]} != "${IT_VAL[k]}" ]]; then
        action=rewrite
      fi
    fi
    case $action in
    keep) out_item "$k" ;;
    rewrite) out_add "${IT_INDENT[k]}${IT_KEY[k]} = ${EN_VAL[at]}" ;;
    esac
    if [[ -n ${SC_NAME[$id]+x} && ${L_END[$id]-} == "$k" ]] && owned "$id"; then
      missing "$id" "${L_INDENT[$id]}"
      if ((${#MISSING[@]})); then out_add "${MISSING[@]}"; fi
    fi
  done

  # Owned sections of smb.conf.nk that the live file lacks, at the end.
  for id in "${SC_ORDER[@]}"; do
    [[ -z ${L_END[$id]+x} ]] || continue
    missing "$id" $'\t'
    if ((${#MISSING[@]})); then out_add "[${SC_NAME[$id]}]" "${MISSING[@]}"; fi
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
