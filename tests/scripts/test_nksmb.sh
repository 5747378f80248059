#!/bin/bash
# Tests of scripts/nksmb.sh on a temporary root: the module's reading and
# rewriting of smb.conf, what survives a rewrite, and what is refused.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

SMB=nksmb.sh
SEP=$'\x1f'
SYSFIX=$LIB_DIR/../fixtures/sysconfig

trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  s=${s%"${s##*[![:space:]]}"}
  printf '%s' "$s"
}

# ------------------------------------------------------------------
# The module's side, as it drives the script: its model is what "readconfig"
# gives, read as the module's INI reader reads it (sections SECN with entries
# SECE "key<US>value" lines, states SECS); its writer runs readcomments,
# create, addcomment/addsection/addentry and the two renames.

squeezed() {
  local s=${1//[[:space:]]/}
  printf '%s' "${s,,}"
}

collapsed() {
  local s=${1//[[:space:]]/ }
  while [[ $s == *'  '* ]]; do s=${s//'  '/' '}; done
  s=${s# }
  printf '%s' "${s% }"
}

# The names the model holds: "global" for the global section, the module's
# own parameter names, otherwise lower case.
MODULE_KEYS=("valid users" "level2 oplocks" "read only" "guest ok" "create mask" "directory mask" "server string" "log file" "max log size" "passwd chat" "passwd program" "map to guest" "pam password change" "panic action" "unix password sync" "usershare allow guests")
model_section() {
  local q
  q=$(squeezed "$1")
  if [[ $q == global || $q == globals ]]; then printf global; else collapsed "${1,,}"; fi
}
model_key() {
  local q k
  q=$(squeezed "$1")
  for k in "${MODULE_KEYS[@]}"; do
    if [[ $(squeezed "$k") == "$q" ]]; then
      printf '%s' "$k"
      return
    fi
  done
  collapsed "${1,,}"
}

# set_entry ENTRIES KEY VALUE: ENTRIES with every entry of KEY set to VALUE,
# or with KEY VALUE appended when there is none (one entry per line).
set_entry() {
  local e hit=0
  while IFS= read -r e; do
    [[ -n $e ]] || continue
    if [[ ${e%%"$SEP"*} == "$2" ]]; then
      e="$2$SEP$3"
      hit=1
    fi
    printf '%s\n' "$e"
  done <<<"$1"
  ((hit)) || printf '%s\n' "$2$SEP$3"
}

# smb_snapshot: the model after a reading. Fails, like the module's INI
# reader, on a line that is neither a header nor "key = value", on a
# section named twice and on a key set twice in one section.
smb_snapshot() {
  local text line cur=-1 k v i name
  local -A names=() keys=()
  SECN=()
  SECS=()
  SECE=()
  text=$(helper "$SMB" readconfig) || return 1
  while IFS= read -r line; do
    line=$(trim "$line")
    [[ -n $line && $line != [\;#]* ]] || continue
    if [[ $line == '['* ]]; then
      [[ $line == *']'* ]] || return 1
      name=${line#[}
      name=$(trim "${name%%]*}")
      [[ -z ${names[$name]+x} ]] || return 1
      names[$name]=1
      keys=()
      name=$(model_section "$name")
      cur=-1
      for i in "${!SECN[@]}"; do [[ ${SECN[i]} != "$name" ]] || cur=$i; done
      if ((cur < 0)); then
        SECN+=("$name")
        SECS+=(0)
        SECE+=("")
        cur=$((${#SECN[@]} - 1))
      fi
      continue
    fi
    [[ $line == *=* && $line != =* ]] || return 1
    k=$(trim "${line%%=*}")
    v=$(trim "${line#*=}")
    [[ -z ${keys[$k]+x} ]] || return 1
    keys[$k]=1
    ((cur >= 0)) || continue
    SECE[cur]=$(set_entry "${SECE[cur]}" "$(model_key "$k")" "$v")
  done <<<"$text"
  # The reader leaves out sections without settings.
  for i in "${!SECN[@]}"; do
    if [[ -z ${SECE[i]} ]]; then unset 'SECN[i]' 'SECS[i]' 'SECE[i]'; fi
  done
  SECN=("${SECN[@]}")
  SECS=("${SECS[@]}")
  SECE=("${SECE[@]}")
  local n
  for n in "${SECN[@]}"; do [[ $n != global ]] || return 0; done
  SECN+=(global)
  SECS+=(0)
  SECE+=("")
}

DEFAULTS=(
  "dns proxy${SEP}no"
  "encrypt passwords${SEP}true"
  "log file${SEP}/var/log/samba/log.%m"
  "map to guest${SEP}bad user"
  "max log size${SEP}1000"
  "name resolve order${SEP}lmhosts host bcast"
  "pam password change${SEP}yes"
  "panic action${SEP}/usr/share/samba/panic-action %d"
  "passwd chat${SEP}*Enter\\snew\\s*\\spassword:* %n\\n *Retype\\snew\\s*\\spassword:* %n\\n *password\\supdated\\ssuccessfully* ."
  "passwd program${SEP}/usr/bin/passwd %u"
  "security${SEP}user"
  "server string${SEP}norvik archive storage on %L"
  "syslog${SEP}0"
  "unix password sync${SEP}yes"
  "usershare allow guests${SEP}yes"
  "usershare max shares${SEP}100"
  "workgroup${SEP}WORKGROUP"
)

smb_flush() {
  while :; do
    COUNTER=$((COUNTER + 1))
    [[ -n ${CMT[$COUNTER]+x} ]] || return 0
    helper "$SMB" addcomment "${CMT[$COUNTER]}" || {
      WERR=1
      return 1
    }
  done
}

# smb_write DEFAULTS: the module's rewrite of smb.conf from the model.
smb_write() {
  local defaults=$1 text line n i e
  declare -gA CMT=()
  text=$(helper "$SMB" readcomments) || return 1
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    [[ $line == *:* ]] || break
    n=${line%%:*}
    [[ -n ${CMT[$n]+x} ]] || CMT[$n]=${line#*:}
  done <<<"$text"
  helper "$SMB" create || return 1
  COUNTER=0
  WERR=0
  if smb_flush; then
    for i in "${!SECN[@]}"; do
      ((SECS[i] != 4)) || continue
      helper "$SMB" addsection "${SECN[i]}" || return 1
      if [[ ${SECN[i]} == global ]] && ((defaults)); then
        for e in "${DEFAULTS[@]}"; do
          helper "$SMB" addentry "${e%%"$SEP"*}" "${e#*"$SEP"}" || WERR=1
        done
        continue
      fi
      smb_flush || break
      while IFS= read -r e; do
        [[ -n $e ]] || continue
        helper "$SMB" addentry "${e%%"$SEP"*}" "${e#*"$SEP"}" || {
          WERR=1
          break
        }
        smb_flush || break
      done <<<"${SECE[i]}"
    done
  fi
  ((WERR == 0)) || return 1
  helper "$SMB" rename /etc/samba/smb.conf /etc/samba/smb.conf.bak || return 1
  helper "$SMB" rename /etc/samba/smb.conf.nk /etc/samba/smb.conf
}

not() { ! "$@"; }

sec_index() {
  local i
  for i in "${!SECN[@]}"; do
    if [[ ${SECN[i]} == "$1" ]]; then
      printf '%s' "$i"
      return 0
    fi
  done
  return 1
}

# The module's operations (each followed by a new reading, as after every
# request).
create_share() {
  local s="disk$1.$2" p="/mnt/zorv/$1.$2"
  ! sec_index "$s" >/dev/null || return 1
  SECN+=("$s")
  SECS+=(0)
  SECE+=("comment${SEP}Archive target for $s"$'\n'"path${SEP}$p"$'\n'"browsable${SEP}yes"$'\n'"read only${SEP}no"$'\n'"guest ok${SEP}yes"$'\n'"writable${SEP}yes"$'\n'"create mask${SEP}0775"$'\n'"directory mask${SEP}0775"$'\n'"valid users${SEP}admin"$'\n')
  smb_write 0 && smb_snapshot
}

remove_share() {
  local i
  i=$(sec_index "$1") || return 1
  SECS[i]=4
  smb_write 0 && smb_snapshot
}

update_property() {
  local i
  i=$(sec_index "$1") || return 1
  SECE[i]=$(set_entry "${SECE[i]}" "$2" "$3")
  smb_write 0
}

set_oplocks() {
  update_property "$1" oplocks "$2" && update_property "$1" "level2 oplocks" "$2" && smb_snapshot
}

update_globals() {
  local i kv out=""
  for kv in "$@"; do out+="${kv%%=*}$SEP${kv#*=}"$'\n'; done
  for i in "${!SECN[@]}"; do
    if [[ ${SECN[i]} == global ]]; then SECE[i]=$out; fi
  done
  smb_write 0 && smb_snapshot
}

restore_defaults() { smb_write 1 && smb_snapshot; }

# Samba's name of a section in awk: "global" for any spelling of global or
# globals, otherwise lower case with white space collapsed.
AWK_IDENT='
  function ident(n,  q) {
    q = tolower(n); gsub(/[ \t]/, "", q)
    if (q == "global" || q == "globals") return "global"
    n = tolower(n); gsub(/[ \t]+/, " ", n); gsub(/^ | $/, "", n)
    return n
  }'

# The lines the module does not own: everything outside the global section
# (which the lines before the first header belong to) and the
# disk<slot>.<volume> sections, every comment and blank line, and every
# include line.
unowned() {
  awk "$AWK_IDENT"'
    BEGIN { owned = 1 }
    /^[ \t]*\[/ {
      name = $0; sub(/^[ \t]*\[/, "", name); sub(/\].*/, "", name)
      name = ident(name)
      owned = (name == "global" || name ~ /^disk[0-9]+\.[0-9]+$/)
      if (!owned) print
      next
    }
    /^[ \t]*([#;]|$)/ { print; next }
    !owned { print; next }
    { k = $0; sub(/=.*/, "", k); gsub(/[ \t]/, "", k); if (tolower(k) == "include") print }
  ' "$1"
}

# section_text NAME: the "key = value" lines of one section as readconfig
# prints them, keys in lower case.
section_text() {
  helper "$SMB" readconfig | awk -v want="$1" "$AWK_IDENT"'
    /^[ \t]*\[/ { name = $0; sub(/^[ \t]*\[/, "", name); sub(/\].*/, "", name); on = (ident(name) == want); next }
    on { k = $0; sub(/=.*/, "", k); v = $0; sub(/^[^=]*=/, "", v)
         k = tolower(k); gsub(/[ \t]+/, " ", k)
         gsub(/^[ \t]+|[ \t]+$/, "", k); gsub(/^[ \t]+|[ \t]+$/, "", v); print k "=" v }'
}

# reading SECTION PARAMETER: the value readconfig gives the parameter
# (names compared as Samba compares them).
reading() {
  local want
  want=$(squeezed "$2")
  section_text "$1" | while IFS= read -r kv; do
    if [[ $(squeezed "${kv%%=*}") == "$want" ]]; then printf '%s' "${kv#*=}"; fi
  done
}

# samba_value FILE SECTION PARAMETER: the value Samba itself gives it.
samba_value() {
  testparm -s --section-name="$2" --parameter-name="$3" "$1" 2>/dev/null
}

# global_headers FILE: how many headers name the global section.
global_headers() {
  awk "$AWK_IDENT"'/^[ \t]*\[/ { n = $0; sub(/^[ \t]*\[/, "", n); sub(/\].*/, "", n); if (ident(n) == "global") c++ } END { print c + 0 }' "$1"
}

LIVE_REL=etc/samba/smb.conf

# ------------------------------------------------------------------
echo "# arguments"
new_root
cp "$FIX/smb.conf" "$R/$LIVE_REL"
before=$(snapshot "$R")
expect_refused "no operation" "$SMB"
expect_refused "unknown operation" "$SMB" delete
for argv in "readcomments x" "readconfig x" "create x" "addsection" "addsection a b" "addentry k" "addentry k v w" "addcomment" "rename /etc/samba/smb.conf"; do
  read -r -a a <<<"$argv"
  expect_refused "wrong argument count: $argv" "$SMB" "${a[@]}"
done
expect_refused "addentry before create" "$SMB" addentry workgroup W
expect_eq "refused calls write nothing" "$before" "$(snapshot "$R")"
NK_SYSTEM_ROOT=relative/root expect_refused "a relative root is refused" "$SMB" readconfig
NK_SYSTEM_ROOT=$R/missing expect_refused "a missing root is refused" "$SMB" readconfig

echo "# reading"
run "$SMB" readcomments
expect_eq "readcomments lists every comment line with its number" \
  "$(grep -n -E '^[[:space:]]*[#;]' "$FIX/smb.conf")" "$(cat "$OUT")"
run "$SMB" readconfig
expect_eq "readconfig prints headers and settings only, from the first section on" \
  "$(awk '/^[ \t]*\[/ { on = 1 } on && !/^[ \t]*([#;]|$)/ { sub(/^[ \t]+/, ""); print }' "$FIX/smb.conf")" "$(cat "$OUT")"
smb_snapshot
expect_eq "the reading holds every section with settings" \
  "global homes printers print\$ disk3.1 disk3.2" "${SECN[*]}"
expect_eq "values keep their backslashes" \
  'passwd chat=*Enter\snew\s*\spassword:* %n\n *Retype\snew\s*\spassword:* %n\n *password\supdated\ssuccessfully* .' \
  "$(section_text global | grep '^passwd chat=')"
rm "$R/$LIVE_REL"
run "$SMB" readconfig
expect_eq "a missing smb.conf reads as empty" "" "$(cat "$OUT")"

echo "# reading as Samba reads"
# reading_case NAME TEXT CHECK...: smb.conf holds TEXT (@ROOT@ stands for
# the temporary root); each CHECK "SECTION|PARAMETER|VALUE" is the value
# Samba gives (asked from testparm) and the one the module's reading gives.
reading_case() {
  local name=$1 text=$2 check section parameter value
  shift 2
  new_root
  printf 'server string = from an include\n' >"$R/etc/samba/site-a.conf"
  printf '[cams-extra]\n   path = /srv/extra\n' >"$R/etc/samba/site-b.conf"
  printf '%s\n' "${text//@ROOT@/$R}" >"$R/$LIVE_REL"
  expect_true "$name: testparm accepts the file" testparm -s "$R/$LIVE_REL" >/dev/null 2>&1
  expect_true "$name: the module's INI reader accepts the reading" smb_snapshot
  for check in "$@"; do
    IFS='|' read -r section parameter value <<<"$check"
    expect_eq "$name: Samba's [$section] $parameter" "${value,,}" "$(samba_value "$R/$LIVE_REL" "$section" "$parameter" | tr '[:upper:]' '[:lower:]')"
    expect_eq "$name: the reading's [$section] $parameter" "$value" "$(reading "$section" "$parameter")"
  done
}
reading_case "sections named in any case, and named twice" \
  "$(printf '%s\n' '[Global]' '   workgroup = ONE' '[Disk3.2]' '   path = /mnt/zorv/3.2' '   comment = first' \
    '[homes]' '   comment = Home' '[DISK3.2]' '   comment = second' '[GLOBAL]' '   workgroup = TWO')" \
  "global|workgroup|TWO" "disk3.2|comment|second" "disk3.2|path|/mnt/zorv/3.2" "homes|comment|Home"
reading_case "a parameter set twice, names in any case and spacing" \
  "$(printf '%s\n' '[global]' '   Server String = a' '   serverstring = b' '[disk3.1]' '   path = /mnt/zorv/3.1' \
    '   ValidUsers = bob' '   valid   users = admin' '   OpLocks = yes' '   oplocks = no')" \
  "global|server string|b" "disk3.1|valid users|admin" "disk3.1|oplocks|no"
reading_case "include lines" \
  "$(printf '%s\n' '[global]' '   workgroup = W' '   include = @ROOT@/etc/samba/site-a.conf' '   server string = own' \
    '   include = @ROOT@/etc/samba/site-b.conf' '[disk3.1]' '   path = /mnt/zorv/3.1')" \
  "global|workgroup|W" "global|server string|own" "disk3.1|path|/mnt/zorv/3.1"
expect_eq "include lines: the reading leaves them out" "" "$(helper "$SMB" readconfig | grep -i include)"
reading_case "settings before the first header" \
  "$(printf '%s\n' '# site settings' 'workgroup = EARLY' '[disk3.1]' '   path = /mnt/zorv/3.1' '[global]' '   server string = late')" \
  "global|workgroup|EARLY" "global|server string|late" "disk3.1|path|/mnt/zorv/3.1"
reading_case "continued lines" \
  "$(printf '%s\n' '[global]' "   server string = archive \\" '      of the cameras' "# a comment ending in a backslash \\" \
    '   workgroup = CONT' '[disk3.1]' "   path = /mnt/zorv/\\" '3.1' "   co\\" 'mment = joined name')" \
  "global|server string|archive of the cameras" "global|workgroup|CONT" "disk3.1|path|/mnt/zorv/3.1" \
  "disk3.1|comment|joined name"
reading_case "[globals] and [ GLOBAL ] name the global section" \
  "$(printf '%s\n' '[globals]' '   workgroup = A' '[disk3.1]' '   path = /mnt/zorv/3.1' '[ GLOBAL ]' '   netbios name = NB')" \
  "global|workgroup|A" "global|netbios name|NB"
reading_case "white space in values" \
  "$(printf '%s\n' '[disk3.1]' '   path = /mnt/zorv/3.1' $'   comment =   two \t  blanks  ')" \
  "disk3.1|comment|two blanks"
new_root
cp "$SYSFIX/smb-site.conf" "$R/$LIVE_REL"
run "$SMB" readconfig
expect_same "a site's file reads as the module's tests replay it" \
  "$SYSFIX/smb-readconfig-site.txt" "$OUT"
reading_case "Debian's default smb.conf" "$(cat "$CAPTURES/smb.conf.debian-default")" \
  "global|workgroup|WORKGROUP" "homes|valid users|%S" "print\$|path|/var/lib/samba/printers" \
  "global|passwd program|/usr/bin/passwd %u"

echo "# a full round of module operations"
new_root
cp "$FIX/smb.conf" "$R/$LIVE_REL"
unowned "$FIX/smb.conf" >"$WORK/smb.unowned"
smb_snapshot

expect_true "rewriting an unchanged model" smb_write 0
expect_same "an unchanged model rewrites smb.conf byte for byte" "$FIX/smb.conf" "$R/$LIVE_REL"
expect_same "the previous file is kept as smb.conf.bak" "$FIX/smb.conf" "$R/$LIVE_REL.bak"
expect_true "the temporary file is gone after the rename" test ! -e "$R/$LIVE_REL.nk"
expect_eq "no stray temporary files" "smb.conf smb.conf.bak" "$(find "$R/etc/samba" -mindepth 1 -printf '%f\n' | sort | paste -sd' ')"

expect_true "create share disk3.3" create_share 3 3
expect_eq "the new share has the module's nine settings" \
  "comment=Archive target for disk3.3 path=/mnt/zorv/3.3 browsable=yes read only=no guest ok=yes writable=yes create mask=0775 directory mask=0775 valid users=admin" \
  "$(section_text disk3.3 | paste -sd' ')"
expect_eq "the new share is appended at the end" "[disk3.3]" "$(grep '^\[' "$R/$LIVE_REL" | tail -n 1)"

oplocks_lines=$(grep -n 'oplocks = ' "$R/$LIVE_REL" | cut -d: -f1 | paste -sd' ')
expect_true "oplocks on for disk3.2 (two rewrites)" set_oplocks disk3.2 yes
expect_eq "a changed setting stays on its line" "$oplocks_lines" "$(grep -n 'oplocks = yes' "$R/$LIVE_REL" | cut -d: -f1 | paste -sd' ')"
expect_true "oplocks off for disk3.1" set_oplocks disk3.1 no
expect_eq "new settings follow the section's last setting" \
  "valid users=admin oplocks=no level2 oplocks=no" "$(section_text disk3.1 | tail -n 3 | paste -sd' ')"
expect_true "the comment inside disk3.1 stays in place" grep -q -x '   ; kept read-write for the recorders' "$R/$LIVE_REL"

expect_true "remove share disk3.2" remove_share disk3.2
expect_eq "the removed share is gone" "" "$(grep -F '[disk3.2]' "$R/$LIVE_REL")"
expect_eq "its settings are gone" "" "$(grep -F 'disk3.2' "$R/$LIVE_REL")"

expect_true "custom global settings" update_globals "server string=archive" "workgroup=CAMS"
expect_eq "global holds exactly the custom settings" "server string=archive workgroup=CAMS" "$(section_text global | sort | paste -sd' ')"
expect_eq "the custom setting replaces the old one on its line" \
  "$(grep -n '^   workgroup = ' "$FIX/smb.conf" | cut -d: -f1)" "$(grep -n 'workgroup = CAMS' "$R/$LIVE_REL" | cut -d: -f1)"

expect_true "restore the defaults" restore_defaults
expect_eq "global holds exactly the seventeen defaults" \
  "$(printf '%s\n' "${DEFAULTS[@]}" | tr "$SEP" '=' | sort)" "$(section_text global | sort)"
expect_eq "settings the file had stay in place, the others follow in the module's order" \
  "$(printf '%s\n' 'workgroup=WORKGROUP' 'server string=norvik archive storage on %L'
    printf '%s\n' "${DEFAULTS[@]}" | tr "$SEP" '=' | grep -v -e '^workgroup=' -e '^server string=')" \
  "$(section_text global)"

unowned "$R/$LIVE_REL" >"$WORK/smb.unowned.after"
expect_same "every unowned line survived, in order" "$WORK/smb.unowned" "$WORK/smb.unowned.after"
for s in homes printers 'print$' scratch; do
  expect_true "section [$s] is still there" grep -q -F "[$s]" "$R/$LIVE_REL"
done
expect_true "testparm accepts the result" testparm -s "$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/smb.round"
smb_snapshot
smb_write 0
expect_same "rewriting after the round changes nothing" "$WORK/smb.round" "$R/$LIVE_REL"

echo "# the module's own sections, named in any case"
# own_case NAME TEXT CHECK OPERATION...: smb.conf holds TEXT; after the
# module's OPERATION (and its rewrite), Samba gives CHECK's
# "SECTION|PARAMETER|VALUE" (VALUE empty: no such section), the file names
# the global section as often as before, and every unowned line is kept.
own_case() {
  local name=$1 text=$2 check=$3 section parameter value headers
  shift 3
  new_root
  printf '%s\n' "$text" >"$R/$LIVE_REL"
  headers=$(global_headers "$R/$LIVE_REL")
  unowned "$R/$LIVE_REL" >"$WORK/smb.own.unowned"
  smb_snapshot
  expect_true "$name: the operation" "$@"
  IFS='|' read -r section parameter value <<<"$check"
  expect_eq "$name: Samba's [$section] $parameter" "$value" "$(samba_value "$R/$LIVE_REL" "$section" "$parameter")"
  expect_eq "$name: the global section is named as often as before" "$headers" "$(global_headers "$R/$LIVE_REL")"
  unowned "$R/$LIVE_REL" >"$WORK/smb.own.unowned.after"
  expect_same "$name: every unowned line is kept" "$WORK/smb.own.unowned" "$WORK/smb.own.unowned.after"
}
own_case "[Global] takes the custom settings" \
  "$(printf '%s\n' '[Global]' '   workgroup = OLD' '[homes]' '   comment = Home')" \
  "global|workgroup|CAMS" update_globals "workgroup=CAMS"
own_case "[Disk3.2] is removed" \
  "$(printf '%s\n' '[global]' '   workgroup = W' '[Disk3.2]' '   path = /mnt/zorv/3.2' '[public]' '   path = /srv')" \
  "disk3.2|path|" remove_share disk3.2
expect_eq "[Disk3.2] is removed: its header is gone" "" "$(grep -i -F '[disk3.2]' "$R/$LIVE_REL")"
own_case "[DISK3.1] takes oplocks on its own line" \
  "$(printf '%s\n' '[DISK3.1]' '   path = /mnt/zorv/3.1' '   OPLOCKS = no')" \
  "disk3.1|oplocks|Yes" set_oplocks disk3.1 yes
expect_eq "[DISK3.1] takes oplocks on its own line: one line for each parameter" \
  "$(printf '%s\n' '[DISK3.1]' '   path = /mnt/zorv/3.1' '   OPLOCKS = yes' '   level2 oplocks = yes')" "$(cat "$R/$LIVE_REL")"
own_case "two include lines in [global] and a new share" \
  "$(printf '%s\n' '[global]' '   workgroup = W' '   include = /etc/samba/a.conf' '   include = /etc/samba/b.conf')" \
  "disk3.1|path|/mnt/zorv/3.1" create_share 3 1
own_case "a [global] with include lines takes new settings before them" \
  "$(printf '%s\n' '[global]' '   workgroup = W' '   include = /etc/samba/a.conf')" \
  "global|server string|archive" update_globals "workgroup=W" "server string=archive"
expect_eq "a [global] with include lines takes new settings before them: the lines" \
  "$(printf '%s\n' '[global]' '   workgroup = W' '   server string = archive' '   include = /etc/samba/a.conf')" "$(cat "$R/$LIVE_REL")"

echo "# a site's smb.conf: Debian's default edited by hand, through a round of operations"
# Debian's default with [Global] in mixed case, two include lines, a
# parameter set twice, a continued setting, a second [global] header, site
# shares (one of them on a module volume) and module shares named in other
# cases, one of them in two parts.
site_conf() {
  awk -v root="$R" '
    /^\[global\]$/ { print "[Global]"; next }
    /^   workgroup = / {
      print "   include = " root "/etc/samba/site-a.conf"
      print "   workgroup = OLD"
      print; next
    }
    /^   usershare allow guests = / {
      print
      print "   server string = Cameras \\"
      print "      archive"
      print "   include = " root "/etc/samba/site-b.conf"
      next
    }
    { print }
  ' "$CAPTURES/smb.conf.debian-default"
  cat <<'CONF'

[Disk3.2]
   comment = Archive target for disk3.2
   path = /mnt/zorv/3.2
   ValidUsers = admin
   OpLocks = no
   Level2 Oplocks = no

# the cameras' own share, on the module's volume
[cams]
   path = /mnt/zorv/3.2
   comment = cameras

[DISK3.1]
   path = /mnt/zorv/3.1
   valid users = admin
[public]
   path = /srv/public
[global]
   log level = 1
[disk3.1]
   browsable = yes
CONF
}
new_root
printf 'server string = from an include\n' >"$R/etc/samba/site-a.conf"
printf '[cams-extra]\n   path = /srv/extra\n' >"$R/etc/samba/site-b.conf"
site_conf >"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/smb.site"
unowned "$WORK/smb.site" >"$WORK/smb.site.unowned"
includes=$(grep -n 'include = ' "$WORK/smb.site")
expect_true "testparm accepts the site's file" testparm -s "$WORK/smb.site" >/dev/null 2>&1
expect_true "the site's file is read" smb_snapshot
expect_eq "the model holds each section once, under its own name" \
  "global homes printers print\$ disk3.2 cams disk3.1 public" "${SECN[*]}"

expect_true "rewriting an unchanged model" smb_write 0
expect_same "an unchanged model rewrites the site's file byte for byte" "$WORK/smb.site" "$R/$LIVE_REL"

expect_true "create share disk3.2 again: it exists" not create_share 3 2
expect_true "create share disk3.3" create_share 3 3
expect_eq "one new section, at the end" "[disk3.3]" "$(grep '^\[' "$R/$LIVE_REL" | tail -n 1)"
expect_eq "no section is added for disk3.2 or global" "$(grep -c '^\[' "$WORK/smb.site")" "$(($(grep -c '^\[' "$R/$LIVE_REL") - 1))"

oplocks_lines=$(grep -n -i -E '^ *(level2 )?oplocks = ' "$R/$LIVE_REL" | cut -d: -f1 | paste -sd' ')
expect_true "oplocks on for disk3.2 (two rewrites)" set_oplocks disk3.2 yes
expect_eq "both settings change on their own lines, spelled as they were" \
  "$oplocks_lines" "$(grep -n -x -E '   (OpLocks|Level2 Oplocks) = yes' "$R/$LIVE_REL" | cut -d: -f1 | paste -sd' ')"
expect_eq "Samba sees oplocks on for disk3.2" "Yes" "$(samba_value "$R/$LIVE_REL" disk3.2 oplocks)"

expect_true "oplocks off for disk3.1, a share in two parts" set_oplocks disk3.1 no
expect_eq "new settings follow the last part's last setting" \
  "$(printf '%s\n' '[disk3.1]' '   browsable = yes' '   oplocks = no' '   level2 oplocks = no')" \
  "$(awk '/^\[/ { on = ($0 == "[disk3.1]") } on' "$R/$LIVE_REL")"
expect_eq "Samba sees oplocks off for disk3.1" "No" "$(samba_value "$R/$LIVE_REL" disk3.1 oplocks)"

expect_true "custom global settings" update_globals "server string=archive" "workgroup=CAMS"
expect_eq "the file names the global section twice, as before" 2 "$(global_headers "$R/$LIVE_REL")"
expect_eq "global holds exactly the custom settings" "server string=archive workgroup=CAMS" \
  "$(section_text global | sort | paste -sd' ')"
expect_eq "Samba sees the custom workgroup" "CAMS" "$(samba_value "$R/$LIVE_REL" global workgroup)"
expect_eq "Samba sees the custom server string" "archive" "$(samba_value "$R/$LIVE_REL" global 'server string')"
expect_eq "the include lines stay, in their order" "$(cut -d: -f2- <<<"$includes")" "$(grep 'include = ' "$R/$LIVE_REL")"

expect_true "restore the defaults" restore_defaults
expect_eq "global holds exactly the seventeen defaults" \
  "$(printf '%s\n' "${DEFAULTS[@]}" | tr "$SEP" '=' | sort)" "$(section_text global | sort)"
expect_eq "Samba sees the default server string" "norvik archive storage on %L" \
  "$(samba_value "$R/$LIVE_REL" global 'server string')"

expect_true "remove share disk3.2, named [Disk3.2] in the file" remove_share disk3.2
expect_eq "its header and settings are gone" "" "$(grep -i -E '^\[disk3\.2\]|ValidUsers' "$R/$LIVE_REL")"
expect_eq "the site's share on the same volume stays" "/mnt/zorv/3.2" "$(samba_value "$R/$LIVE_REL" cams path)"
expect_true "remove share disk3.1, in two parts" remove_share disk3.1
expect_eq "both parts are gone" "" "$(grep -i -F '[disk3.1]' "$R/$LIVE_REL")"

unowned "$R/$LIVE_REL" >"$WORK/smb.site.unowned.after"
expect_same "every unowned line survived, in order" "$WORK/smb.site.unowned" "$WORK/smb.site.unowned.after"
expect_true "testparm accepts the result" testparm -s "$R/$LIVE_REL" >/dev/null 2>&1
cp "$R/$LIVE_REL" "$WORK/smb.site.round"
smb_snapshot
smb_write 0
expect_same "rewriting after the round changes nothing" "$WORK/smb.site.round" "$R/$LIVE_REL"

echo "# sections the module never saw, and shares it removed"
new_root
cat >"$R/$LIVE_REL" <<'EOF'
[global]
   workgroup = W
# placeholder share, no settings yet
[disk9.1]
[disk9.2]
   path = /mnt/zorv/9.2
   # notes about 9.2
   browsable = yes
[other]
   path = /srv
EOF
smb_snapshot
remove_share disk9.2
expect_eq "an owned section without settings stays; a removed one keeps only its comments" \
  "$(printf '%s\n' '[global]' '   workgroup = W' '# placeholder share, no settings yet' '[disk9.1]' '   # notes about 9.2' '[other]' '   path = /srv')" \
  "$(cat "$R/$LIVE_REL")"

echo "# a file without [global], without a final line feed, with a continued line"
new_root
printf '[homes]\n   comment = Home\n[disk3.1]\n   path = /mnt/zorv/3.1\n   comment = Archive \\\n      target\n   browsable = yes' >"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/smb.nonl"
run "$SMB" readconfig
expect_true "readconfig joins a continued line" grep -q -x 'comment = Archive target' "$OUT"
smb_snapshot
smb_write 0
expect_same "unchanged model: the file stays byte for byte (no [global] added, no line feed added)" "$WORK/smb.nonl" "$R/$LIVE_REL"
update_property disk3.1 comment "Archive target for disk3.1"
expect_eq "a changed continued setting becomes one line in its place" \
  "$(printf '%s\n' '[homes]' '   comment = Home' '[disk3.1]' '   path = /mnt/zorv/3.1' '   comment = Archive target for disk3.1' '   browsable = yes')" \
  "$(cat "$R/$LIVE_REL")"
smb_snapshot
update_globals "workgroup=CAMS"
expect_true "custom globals without a [global] section append one" grep -q -x -F '[global]' "$R/$LIVE_REL"

echo "# values that would change the structure are refused"
new_root
cp "$FIX/smb.conf" "$R/$LIVE_REL"
run "$SMB" create
run "$SMB" addsection disk3.1
before=$(snapshot "$R")
expect_refused "section name with a line feed" "$SMB" addsection $'disk3.1]\n[evil'
expect_refused "section name with ']'" "$SMB" addsection 'a]b'
expect_refused "section name with '['" "$SMB" addsection 'a[b'
expect_refused "empty section name" "$SMB" addsection ' '
expect_refused "value with a line feed" "$SMB" addentry path $'/mnt/zorv/3.1\n[evil]'
expect_refused "value with a carriage return" "$SMB" addentry path $'/mnt/zorv/3.1\r'
expect_refused "key with a line feed" "$SMB" addentry $'path\n[evil]' x
expect_refused "key with '='" "$SMB" addentry 'path = /etc; x' y
expect_refused "key that opens a section" "$SMB" addentry '[evil]' x
expect_refused "key that makes a comment" "$SMB" addentry '# path' x
expect_refused "value ending with a backslash" "$SMB" addentry comment "x \\"
expect_refused "comment with a line feed" "$SMB" addcomment $'# a\n[evil]'
expect_refused "comment that is no comment" "$SMB" addcomment '[evil]'
expect_eq "refused values write nothing" "$before" "$(snapshot "$R")"
expect_ok "a legal value with '=' and ';' is written unchanged" "$SMB" addentry 'passwd chat' 'a=b ; c\n'
expect_true "... as given" grep -q -x -F $'\tpasswd chat = a=b ; c\\n' "$R/$LIVE_REL.nk"

echo "# renames"
new_root
cp "$FIX/smb.conf" "$R/$LIVE_REL"
before=$(snapshot "$R")
expect_refused "rename of another file" "$SMB" rename /etc/passwd /etc/samba/smb.conf
expect_refused "rename to another file" "$SMB" rename /etc/samba/smb.conf /etc/samba/smb.conf.old
expect_refused "rename through .." "$SMB" rename /etc/samba/../samba/smb.conf /etc/samba/smb.conf.bak
expect_refused "rename onto itself" "$SMB" rename /etc/samba/smb.conf /etc/samba/smb.conf
expect_refused "rename of a missing temporary file" "$SMB" rename /etc/samba/smb.conf.nk /etc/samba/smb.conf
expect_eq "refused renames touch nothing" "$before" "$(snapshot "$R")"
expect_ok "backup rename" "$SMB" rename /etc/samba/smb.conf /etc/samba/smb.conf.bak
expect_true "the backup rename leaves smb.conf in place" cmp -s "$FIX/smb.conf" "$R/$LIVE_REL"
expect_same "the backup is a copy" "$FIX/smb.conf" "$R/$LIVE_REL.bak"
echo "# changed" >>"$R/$LIVE_REL"
expect_ok "restore from the backup" "$SMB" rename /etc/samba/smb.conf.bak /etc/samba/smb.conf
expect_same "the restore puts the backup back as it was" "$FIX/smb.conf" "$R/$LIVE_REL"

echo "# owner and mode of the replaced file"
new_root
cp "$FIX/smb.conf" "$R/$LIVE_REL"
chmod 640 "$R/$LIVE_REL"
if is_root; then chown 65534:65534 "$R/$LIVE_REL"; fi
want=$(stat -c '%u:%g %a' "$R/$LIVE_REL")
smb_snapshot
create_share 5 1
expect_eq "the new smb.conf keeps owner and mode" "$want" "$(stat -c '%u:%g %a' "$R/$LIVE_REL")"

echo "# testparm checks the new file"
if command -v testparm >/dev/null 2>&1; then
  new_root
  cp "$FIX/smb.conf" "$R/$LIVE_REL"
  smb_snapshot
  if update_globals "security=nonsense" 2>"$ERR"; then
    fail "a file testparm rejects is refused"
  else
    pass "a file testparm rejects is refused"
  fi
  expect_true "... with testparm's reason on stderr" grep -q "testparm rejects" "$ERR"
  expect_same "... and smb.conf stays as it was" "$FIX/smb.conf" "$R/$LIVE_REL"
else
  fail "testparm is not installed (Debian package samba-common-bin)"
fi
new_root
cp "$FIX/smb.conf" "$R/$LIVE_REL"
smb_snapshot
PATH=$(path_without testparm) update_globals "security=nonsense" 2>"$ERR"
expect_true "without testparm the file is installed" grep -q 'security = nonsense' "$R/$LIVE_REL"
expect_true "... and stderr says it was not checked" grep -q "testparm is not installed" "$ERR"

finish
