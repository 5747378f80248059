#!/bin/bash
#
# targetsconfigurator-full.sh - reads and rewrites the tgt targets
# configuration (/etc/tgt/targets.conf, the file "tgt-admin --execute" reads)
# for the storage module: every option of targetsconfigurator.sh, with all
# its checks. targetsconfigurator.sh, the script the host runs, writes plain
# one-line calls itself and hands every other call to this file, whose
# messages carry its name.
#
# The host runs targetsconfigurator.sh on the module's behalf, one option per
# call:
#
#   -r                   print /etc/tgt/targets.conf, one line per output line
#                        (global parameters are "key=value" lines, targets are
#                        blocks from "<target NAME>" to "</target>")
#   -c                   start the empty temporary file targets.conf.nk
#   -p KEY VALUE         add the global parameter line "KEY=VALUE" (without
#                        white space at the ends of KEY and VALUE, which
#                        tgt-admin does not read as theirs either)
#   -t NAME STORE ACL    add a target block: "<target NAME>", a
#                        "backing-store STORE" line (left out when STORE is not
#                        an absolute path, such as the daemon's "None"), an
#                        "initiator-address" line for each initiator of ACL
#                        (separated by ","; none for "ALL" or an empty ACL:
#                        tgt-admin then admits every initiator) and
#                        "</target>"
#   -o LINE              add LINE as it is
#   -w NAME              NAME (iqn.vozizoduvivod:diskS.volV...) is
#                        withdrawn: -m drops its block, served or not, unless
#                        targets.conf.nk holds it
#   -m                   put targets.conf.nk in place of targets.conf
#
# Every path lies under $NK_SYSTEM_ROOT (unset: /). Exit code 0 on success;
# otherwise a message on stderr and a non-zero exit code, nothing written.
#
# The file as tgt-admin reads it
# ------------------------------
# A comment runs from an unescaped "#" to the end of its line; it opens and
# closes no block, and a parameter's value ends before it. A block starts with
# a line whose text begins with "<target NAME>" (blanks before it allowed) and
# ends with the line holding "</target>". Directives (include, default-driver)
# and comments outside the blocks are kept like any line the module does not
# own.
#
# How a rewrite keeps what the module does not own
# -------------------------------------------------
# The module rebuilds the file from its model: -c, -r (to collect the lines
# outside target blocks), then either those lines again with -o or a set of
# global parameters with -p, then -t for every target it knows, then -m. Its
# model holds only the targets the daemon serves right now, so
# targets.conf.nk is not installed as it is. -m merges instead:
#
#   - The module owns the global parameters ("key=value" lines outside the
#     target blocks, except tgt-admin's own directives: include,
#     default-driver, ignore-errors, control-port, iSNS*, *discoveryuser) and
#     the targets named iqn.vozizoduvivod:disk... Every other line (comments,
#     directives, other targets with everything inside them) is copied from
#     the live file verbatim, in its place; -o lines that are not global
#     parameters and -t blocks of other targets are not used.
#   - Global parameters: each live parameter line is matched with the first
#     unused parameter of that key in targets.conf.nk: same value: the line
#     stays as it is; other value: "KEY=VALUE" takes its place; none: the line
#     is dropped (the module wrote its parameters without it). Unmatched
#     parameters of targets.conf.nk follow the last live parameter line (at
#     the end when there is none).
#   - An owned target that targets.conf.nk holds keeps its block; only what
#     the module states changes in it: when its backing store is none of the
#     block's backing-store lines, the last such line gets it (or one is added
#     after "<target ...>"). Its ACL is the list of its initiators as the
#     daemon shows them (the block's initiator-address values, then its
#     initiator-name values): when it names other initiators than the block
#     does, every initiator-address line goes and one line per address of the
#     list takes the first one's place (with its comment; added before
#     "</target>" when there was none), so no initiator the module left out
#     keeps access; initiator-name lines stay. An ACL of ALL (what the daemon
#     shows for a target without initiator-address) and a STORE that is no
#     path ("None") change nothing. Every other line of the block stays.
#   - An owned target that targets.conf.nk lacks is dropped (whole block) when
#     the daemon serves it right now ("tgt-admin -s"): the module knew it and
#     left it out; or when the module withdrew it (-w: a stale target of a
#     volume's names, served or not). Any other target the daemon does not
#     serve (its disk was missing, the daemon is down) stays: the module never
#     saw it. (A -w line that the live file holds as it is came with -o and
#     withdraws nothing.)
#   - Owned targets of targets.conf.nk that the live file lacks are appended
#     at the end.
#   - tgt-admin applies iSCSI session parameters (MaxBurstLength,
#     HeaderDigest, ...) only inside target blocks, in its own spelling. So
#     every owned block of the result carries the global parameters that name
#     one, as "NAME VALUE" lines before "</target>", in the order of the
#     global lines: a key matches a session parameter in any case, or as a
#     shortening only one of them starts with ("maxRecvDataSegmentLen"). The
#     block's own session-parameter lines give way to them; a global
#     parameter that is no session parameter ("Wthreads") stays a global
#     line only, and so does a value other than letters, digits and ","
#     (said on stderr). Other targets are left as they are. These lines hold
#     no "=", so -r readers that take "key=value" lines as the global
#     parameters see only the global lines.
#
# The merged file is checked with tgt-admin's dry run ("tgt-admin --execute
# --pretend -c FILE", which parses it and prints the commands it would run)
# before it replaces the live file; a file it rejects is not installed and
# the live file stays as it was. When tgt-admin is not installed (or this
# does not run as root, which tgt-admin requires) the file is installed
# unchecked (said on stderr). The new file is written next to the live one,
# flushed (sync) and renamed over it, so a crash leaves the old or the new
# file, never a torn one; it takes the owner and mode of the file it replaces.
#
# Values cannot change the structure of the file, nor the commands tgt-admin
# builds from it (it hands them to a shell): a value holding a line feed,
# carriage return, "<" or ">" is refused, and the values of -p and of -t for
# the module's own targets may hold only letters, digits and . _ : / @ , = + -
# (a key only letters, digits, "_", "." and "-", and none of tgt-admin's
# directives). A site's target given with -t stands in targets.conf.nk only
# (its live block is what stays), so its values are only kept from breaking
# lines. A -o line that stands
# in the live file as it is passes unchecked (it is the file's own content);
# any other -o line is checked like a value (a parameter line like -p).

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
PROG=targetsconfigurator.sh

# ---------------------------------------------------------------- syntax

RE_BLOCK_OPEN='^[[:space:]]*<target[[:space:]]'
RE_BLOCK_START='^[[:space:]]*<target[[:space:]]+([^>]*)>'
RE_BLOCK_END='</target>'
RE_PARAM='^[[:space:]]*([^[:space:]#<=]+)[[:space:]]*=(.*)$'
RE_STORE_LINE='^([[:space:]]*)(backing-store)([[:space:]]*=[[:space:]]*|[[:space:]]+)(.*[^[:space:]])[[:space:]]*$'
RE_ACL_LINE='^([[:space:]]*)(initiator-address)([[:space:]]*=[[:space:]]*|[[:space:]]+)(.*[^[:space:]])[[:space:]]*$'
RE_NAME_LINE='^([[:space:]]*)(initiator-name)([[:space:]]*=[[:space:]]*|[[:space:]]+)(.*[^[:space:]])[[:space:]]*$'
RE_SAFE_VALUE='^[A-Za-z0-9._:/@,=+-]*$'
RE_SAFE_KEY='^[A-Za-z0-9._-]+$'
OWNED_PREFIX=iqn.vozizoduvivod:disk

directive() {
  local k=${1,,}
  case $k in
  include | target | default-driver | ignore-errors | control-port | isns* | incomingdiscoveryuser | outgoingdiscoveryuser) return 0 ;;
  esac
  return 1
}

# code LINE: CODE = the line as tgt-admin reads it, the text before an
# unescaped "#" without the blanks before it; CMT = the rest (the comment and
# those blanks), "" when there is none.
code() {
  local l=$1 i
  CODE=$l
  CMT=""
  [[ $l == *'#'* ]] || return 0
  for ((i = 0; i < ${#l}; i++)); do
    case ${l:i:1} in
    \\) ((i++)) ;;
    '#')
      CODE=${l:0:i}
      CODE=${CODE%"${CODE##*[![:space:]]}"}
      CMT=${l:${#CODE}}
      return 0
      ;;
    esac
  done
}

# param LINE: true for a global parameter line; sets KEY and VAL.
param() {
  code "$1"
  [[ $CODE =~ $RE_PARAM ]] || return 1
  KEY=${BASH_REMATCH[1]}
  directive "$KEY" && return 1
  trim "${BASH_REMATCH[2]}"
  VAL=$TRIMMED
}

# block_start LINE: true for a line whose text begins with "<target NAME>"
# (a comment is none); sets NAME.
block_start() {
  code "$1"
  [[ $CODE =~ $RE_BLOCK_OPEN ]] || return 1
  NAME=""
  if [[ $CODE =~ $RE_BLOCK_START ]]; then
    trim "${BASH_REMATCH[1]}"
    NAME=$TRIMMED
  fi
  return 0
}

# block_end LINE: true for the line that ends a block (outside its comment).
block_end() {
  code "$1"
  [[ $CODE == *"$RE_BLOCK_END"* ]]
}

owned() { [[ $1 == "$OWNED_PREFIX"* ]]; }

store_known() { [[ $1 == /* ]]; }

refuse_breaks() {
  case $2 in
  *$'\n'* | *$'\r'*) die "$1 holds a line break: refused" ;;
  *'<'* | *'>'*) die "$1 holds '<' or '>': refused" ;;
  esac
}

safe_value() {
  refuse_breaks "$1" "$2"
  [[ $2 =~ $RE_SAFE_VALUE ]] || die "$1 holds a character other than letters, digits and . _ : / @ , = + -: refused"
}

# ---------------------------------------------------------------- paths

set_root
LIVE=$ROOT/etc/tgt/targets.conf
NK=$ROOT/etc/tgt/targets.conf.nk

need_nk() { [[ -f $NK ]] || die "targets.conf.nk does not exist (run -c first)"; }

# ---------------------------------------------------------------- operations

op_read() {
  read_lines "$LIVE"
  if ((${#LINES[@]})); then printf '%s\n' "${LINES[@]}"; fi
}

op_create() {
  [[ -d ${NK%/*} ]] || die "no such directory: /etc/tgt"
  : >"$NK" || die "cannot create targets.conf.nk"
}

op_param() {
  local key value
  # tgt-admin reads a name and a value without the white space around them.
  trim "$1"
  key=$TRIMMED
  trim "$2"
  value=$TRIMMED
  refuse_breaks "parameter name" "$key"
  [[ $key =~ $RE_SAFE_KEY ]] || die "parameter name holds a character other than letters, digits, '_', '.' and '-': refused"
  ! directive "$key" || die "$key is a tgt-admin directive, not a global parameter: refused"
  safe_value "value of $key" "$value"
  need_nk
  printf '%s=%s\n' "$key" "$value" >>"$NK" || die "cannot write targets.conf.nk"
}

# acl_pieces ACL: PIECES = the initiators of an ACL ("10.0.0.5,10.0.0.6"),
# none for ALL or an empty ACL.
acl_pieces() {
  PIECES=()
  [[ -n $1 && $1 != ALL ]] || return 0
  IFS=, read -r -a PIECES <<<"$1"
}

# The module's own targets reach the live file, so their values must be safe
# for tgt-admin; a site's target stands in targets.conf.nk only (its live
# block is kept as it is) and must only not break the temporary file.
op_target() {
  local name=$1 store=$2 acl=$3 w
  if owned "$name"; then
    safe_value "target name" "$name"
    safe_value "backing store" "$store"
    safe_value "ACL" "$acl"
  else
    refuse_breaks "target name" "$name"
    refuse_breaks "backing store" "$store"
    refuse_breaks "ACL" "$acl"
  fi
  [[ -n $name ]] || die "empty target name: refused"
  need_nk
  acl_pieces "$acl"
  {
    printf '<target %s>\n' "$name"
    if store_known "$store"; then printf '\tbacking-store %s\n' "$store"; fi
    for w in "${PIECES[@]}"; do
      if [[ -n $w ]]; then printf '\tinitiator-address %s\n' "$w"; fi
    done
    printf '</target>\n'
  } >>"$NK" || die "cannot write targets.conf.nk"
}

# A line that stands in the live file is its own content and passes as it is;
# any other line is a value from outside.
op_line() {
  local line=$1
  case $line in
  *$'\n'* | *$'\r'*) die "line holds a line break: refused" ;;
  esac
  if ! grep -q -x -F -e "$line" -- "$LIVE" 2>/dev/null; then
    refuse_breaks "line" "$line"
    if param "$line"; then
      [[ $KEY =~ $RE_SAFE_KEY ]] || die "parameter name holds a character other than letters, digits, '_', '.' and '-': refused"
      safe_value "value of $KEY" "$VAL"
    fi
  fi
  need_nk
  printf '%s\n' "$line" >>"$NK" || die "cannot write targets.conf.nk"
}

# live_targets: LIVE_T[name]=1 for every target the daemon serves now.
live_targets() {
  declare -gA LIVE_T=()
  local out line re='^Target [0-9]+: (.*)$'
  if ! command -v tgt-admin >/dev/null 2>&1; then
    note "tgt-admin is not installed: every target of the live file not given again is kept"
    return 0
  fi
  if ! out=$(tgt-admin -s 2>/dev/null); then
    note "tgt-admin -s failed (is tgtd running?): every target of the live file not given again is kept"
    return 0
  fi
  while IFS= read -r line; do
    if [[ $line =~ $re ]]; then LIVE_T[${BASH_REMATCH[1]}]=1; fi
  done <<<"$out"
}

# served NAME: the daemon serves target NAME now. It is asked once, and only
# when an owned target of the live file that targets.conf.nk lacks is met
# (tgt-admin is a program the less for every other rewrite).
served() {
  if [[ -z ${LIVE_T_READ-} ]]; then
    live_targets
    LIVE_T_READ=1
  fi
  [[ -n ${LIVE_T[$1]+x} ]]
}

op_withdraw() {
  [[ $1 =~ $RE_NK_TARGET ]] || die "not a target of the module's volumes: $1"
  refuse_breaks "target name" "$1"
  add_withdrawal "$1"
}

# load_temp: the owned content of targets.conf.nk.
load_temp() {
  PK=()
  PV=()
  PU=()
  T_ORDER=()
  declare -gA P_IDX=() T_STORE=() T_ACL=() WITHDRAWN=()
  read_lines "$NK"
  local line inblock=0 cur="" i
  for line in "${LINES[@]}"; do
    if ((!inblock)); then
      if withdrawn_mark "$line"; then
        continue
      elif block_start "$line"; then
        inblock=1
        cur=""
        if owned "$NAME"; then
          cur=$NAME
          [[ -n ${T_STORE[$cur]+x} ]] || T_ORDER+=("$cur")
          T_STORE[$cur]=""
          T_ACL[$cur]=""
        fi
      elif param "$line"; then
        i=${#PK[@]}
        PK+=("$KEY")
        PV+=("$VAL")
        PU+=(0)
        P_IDX[$KEY]+=" $i"
      fi
    elif [[ -n $cur ]]; then
      code "$line"
      if [[ $CODE =~ $RE_STORE_LINE ]]; then T_STORE[$cur]=${BASH_REMATCH[4]}; fi
      if [[ $CODE =~ $RE_ACL_LINE ]]; then T_ACL[$cur]+=${T_ACL[$cur]:+,}${BASH_REMATCH[4]}; fi
    fi
    if ((inblock)) && block_end "$line"; then inblock=0; fi
  done
  for cur in "${T_ORDER[@]}"; do
    [[ -n ${T_ACL[$cur]} ]] || T_ACL[$cur]=ALL
  done
}

# same_set LIST VALUE...: the ","-separated LIST holds exactly the VALUEs (in
# any order, each once or more).
same_set() {
  local -a want=()
  local list=$1
  shift
  IFS=, read -r -a want <<<"$list"
  [[ $(printf '%s\n' "${want[@]}" | sort -u) == "$(printf '%s\n' "$@" | sort -u)" ]]
}

take_param() {
  local list=${P_IDX[$1]-}
  TAKEN=-1
  [[ -n ${list// /} ]] || return 0
  list=${list# }
  TAKEN=${list%% *}
  if [[ $list == *' '* ]]; then P_IDX[$1]=" ${list#* }"; else P_IDX[$1]=""; fi
  PU[TAKEN]=1
}

# merge_block NAME LINE...: BLOCK = the lines of an owned live block with the
# module's backing store and ACL for NAME applied. The ACL is the list of the
# target's initiators as the daemon shows them (its initiator-address values,
# then its initiator-name values): the same list changes nothing; another one
# replaces every initiator-address line by one line per address of the list
# (the first in the place of the first, with its comment); initiator-name
# lines stay.
merge_block() {
  local name=$1 store acl i last_store=-1 found=0 first=-1 at prefix="" cmt=""
  shift
  BLOCK=("$@")
  store=${T_STORE[$name]}
  acl=${T_ACL[$name]}
  local -a listed=() names=() addrs=() want=() kept=()
  for i in "${!BLOCK[@]}"; do
    ((i > 0)) || continue
    code "${BLOCK[i]}"
    if [[ $CODE =~ $RE_ACL_LINE ]]; then
      addrs+=("$i")
      listed+=("${BASH_REMATCH[4]}")
      if ((first < 0)); then
        first=$i
        prefix=${BASH_REMATCH[1]}${BASH_REMATCH[2]}${BASH_REMATCH[3]}
        cmt=$CMT
      fi
    elif [[ $CODE =~ $RE_NAME_LINE ]]; then
      names+=("${BASH_REMATCH[4]}")
    fi
  done
  if [[ $acl != ALL ]] && ! same_set "$acl" "${listed[@]}" "${names[@]}"; then
    local w n
    IFS=, read -r -a want <<<"$acl"
    for w in "${want[@]}"; do
      for n in "${names[@]}"; do [[ $w != "$n" ]] || continue 2; done
      kept+=("$w")
    done
    local -a out=()
    for i in "${!BLOCK[@]}"; do
      if ((i == first)); then
        for w in "${!kept[@]}"; do
          if ((w == 0)); then out+=("$prefix${kept[w]}$cmt"); else out+=("$prefix${kept[w]}"); fi
        done
      elif [[ " ${addrs[*]} " != *" $i "* ]]; then
        out+=("${BLOCK[i]}")
      fi
    done
    BLOCK=("${out[@]}")
    if ((first < 0 && ${#kept[@]})); then
      n=${#BLOCK[@]}
      at=$n
      if ((n > 1)) && block_end "${BLOCK[n - 1]}"; then at=$((n - 1)); fi
      out=()
      for w in "${kept[@]}"; do out+=($'\t'"initiator-address $w"); done
      BLOCK=("${BLOCK[@]:0:at}" "${out[@]}" "${BLOCK[@]:at}")
    fi
  fi
  for i in "${!BLOCK[@]}"; do
    ((i > 0)) || continue
    code "${BLOCK[i]}"
    if [[ $CODE =~ $RE_STORE_LINE ]]; then
      last_store=$i
      [[ ${BASH_REMATCH[4]} != "$store" ]] || found=1
    fi
  done
  if store_known "$store" && ((!found)); then
    if ((last_store >= 0)); then
      code "${BLOCK[last_store]}"
      [[ $CODE =~ $RE_STORE_LINE ]]
      BLOCK[last_store]="${BASH_REMATCH[1]}${BASH_REMATCH[2]}${BASH_REMATCH[3]}$store$CMT"
    else
      BLOCK=("${BLOCK[0]}" $'\t'"backing-store $store" "${BLOCK[@]:1}")
    fi
  fi
}

merge() {
  load_temp
  read_lines "$LIVE"
  local live
  for live in "${LINES[@]}"; do
    # The live file's own line, handed back with -o: no withdrawal.
    if [[ $live == "$WITHDRAW_MARK"* ]]; then unset "WITHDRAWN[${live#"$WITHDRAW_MARK"}]"; fi
  done
  OUT=()
  OUT_NONL=0
  declare -A claimed=()
  local n=${#LINES[@]} i=0 j line ins=-1 block name
  while ((i < n)); do
    line=${LINES[i]}
    if block_start "$line"; then
      j=$i
      name=$NAME
      while ! block_end "${LINES[j]}" && ((j + 1 < n)); do ((j++)); done
      block=("${LINES[@]:i:j-i+1}")
      if ! owned "$name"; then
        out_add "${block[@]}"
      elif [[ -n ${T_STORE[$name]+x} ]]; then
        if [[ -z ${claimed[$name]+x} ]]; then
          claimed[$name]=1
          merge_block "$name" "${block[@]}"
          out_add "${BLOCK[@]}"
        fi
      elif [[ -z ${WITHDRAWN[$name]+x} ]] && ! served "$name"; then
        out_add "${block[@]}" # not served now: the module never saw it
      fi
      if ((j == n - 1 && NONL)) && [[ ${OUT[${#OUT[@]} - 1]-} == "${LINES[j]}" ]]; then OUT_NONL=1; fi
      i=$((j + 1))
      continue
    fi
    if param "$line"; then
      take_param "$KEY"
      if ((TAKEN >= 0)); then
        if [[ ${PV[TAKEN]} == "$VAL" ]]; then
          out_add "$line"
          if ((i == n - 1 && NONL)); then OUT_NONL=1; fi
        else
          out_add "$KEY=${PV[TAKEN]}$CMT"
        fi
        ins=${#OUT[@]}
      fi
    else
      out_add "$line"
      if ((i == n - 1 && NONL)); then OUT_NONL=1; fi
    fi
    ((i++))
  done
  local add=() k
  for k in "${!PK[@]}"; do
    ((PU[k])) || add+=("${PK[k]}=${PV[k]}")
  done
  if ((${#add[@]})); then
    if ((ins < 0 || ins == ${#OUT[@]})); then
      out_add "${add[@]}"
    else
      OUT=("${OUT[@]:0:ins}" "${add[@]}" "${OUT[@]:ins}")
    fi
  fi
  for name in "${T_ORDER[@]}"; do
    [[ -z ${claimed[$name]+x} ]] || continue
    out_add "<target $name>"
    if store_known "${T_STORE[$name]}"; then out_add $'\t'"backing-store ${T_STORE[$name]}"; fi
    acl_pieces "${T_ACL[$name]}"
    for acl in "${PIECES[@]}"; do
      if [[ -n $acl ]]; then out_add $'\t'"initiator-address $acl"; fi
    done
    out_add "</target>"
  done
  apply_session_params
}

# The session parameters tgt-admin applies to a target when they stand in its
# block (it ignores them outside target blocks), in its own spelling.
SESSION_PARAMS=(MaxRecvDataSegmentLength MaxXmitDataSegmentLength HeaderDigest DataDigest
  InitialR2T MaxOutstandingR2T ImmediateData FirstBurstLength MaxBurstLength DataPDUInOrder
  DataSequenceInOrder ErrorRecoveryLevel IFMarker OFMarker DefaultTime2Wait DefaultTime2Retain
  OFMarkInt IFMarkInt MaxConnections)
RE_SESSION_VALUE='^[A-Za-z0-9,]+$'

# session_name KEY: true when KEY names a session parameter: the parameter
# itself in any case, or a shortening that only one of them starts with (as
# the module's "maxRecvDataSegmentLen"); sets SESSION to tgt-admin's name.
session_name() {
  local k=${1,,} p found=""
  for p in "${SESSION_PARAMS[@]}"; do
    if [[ ${p,,} == "$k" ]]; then
      SESSION=$p
      return 0
    fi
    if [[ ${p,,} == "$k"* ]]; then
      [[ -z $found ]] || return 1
      found=$p
    fi
  done
  [[ -n $found ]] || return 1
  SESSION=$found
}

# block_line_key LINE: the key of a line inside a target block ("KEY VALUE"
# or "KEY = VALUE"); sets BKEY, false for comments and blank lines.
block_line_key() {
  [[ $1 =~ ^[[:space:]]*([^[:space:]#<=]+) ]] || return 1
  BKEY=${BASH_REMATCH[1]}
}

# apply_session_params: the global parameters that are session parameters
# go into every block of the module's targets, since only there does
# tgt-admin apply them; a block's own session-parameter lines are replaced.
# Sites' targets are left as they are.
apply_session_params() {
  local -a lines=() names=() values=()
  declare -A seen=()
  local line inblock=0 i n=${#OUT[@]}
  for ((i = 0; i < n; i++)); do
    line=${OUT[i]}
    if ((!inblock)); then
      if block_start "$line"; then
        [[ $CODE == *"$RE_BLOCK_END"* ]] || inblock=1
      elif param "$line" && session_name "$KEY" && [[ -z ${seen[$SESSION]+x} ]]; then
        seen[$SESSION]=1
        if [[ $VAL =~ $RE_SESSION_VALUE ]]; then
          names+=("$SESSION")
          values+=("$VAL")
        else
          note "$KEY=$VAL is not applied to the targets: a session parameter takes letters, digits and ',' only"
        fi
      fi
    elif block_end "$line"; then
      inblock=0
    fi
  done
  local owned_block=0 k
  inblock=0
  for ((i = 0; i < n; i++)); do
    line=${OUT[i]}
    if ((!inblock)); then
      if block_start "$line" && [[ $CODE != *"$RE_BLOCK_END"* ]]; then
        inblock=1
        owned_block=0
        if owned "$NAME"; then owned_block=1; fi
      fi
      lines+=("$line")
      continue
    fi
    if block_end "$line"; then
      inblock=0
      if ((owned_block)); then
        for k in "${!names[@]}"; do lines+=($'\t'"${names[k]} ${values[k]}"); done
      fi
      lines+=("$line")
      continue
    fi
    if ((owned_block)) && block_line_key "$line" && session_name "$BKEY"; then continue; fi
    lines+=("$line")
  done
  OUT=("${lines[@]}")
}

# check_merged FILE: tgt-admin's dry run must accept the merged file.
check_merged() {
  if ! command -v tgt-admin >/dev/null 2>&1; then
    note "tgt-admin is not installed: installing targets.conf unchecked"
  elif ((EUID != 0)); then
    note "not running as root, tgt-admin cannot check the file: installing targets.conf unchecked"
  else
    local msg
    if ! msg=$(tgt-admin --execute --pretend -c "$1" 2>&1); then
      msg=$(grep -v -e '^tgtadm: ' -e '^tgtadm ' -e '^#' -e '^$' <<<"$msg")
      die "tgt-admin rejects the new configuration; targets.conf left as it was: ${msg//$'\n'/ }"
    fi
  fi
}

# ---------------------------------------------------------------- main

(($# >= 1)) || die "usage: $PROG -r|-c|-p KEY VALUE|-t NAME STORE ACL|-o LINE|-w NAME|-m"
OP=$1
shift
case $OP in
-r) nargs 0 $# && op_read ;;
-c) nargs 0 $# && op_create ;;
-p) nargs 2 $# && op_param "$1" "$2" ;;
-t) nargs 3 $# && op_target "$1" "$2" "$3" ;;
-o) nargs 1 $# && op_line "$1" ;;
-w) nargs 1 $# && op_withdraw "$1" ;;
-m) nargs 0 $# && install_merged ;;
*) die "unknown option: $OP" ;;
esac
