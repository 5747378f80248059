#!/bin/bash
# Tests of scripts/nkexports.sh on a temporary root: the module's rewriting of
# /etc/exports, what survives it, what is refused.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

EX=nkexports.sh
LIVE_REL=etc/exports
OPTS="rw,all_squash,nohide,insecure,no_subtree_check,async,anonuid=1000,anongid=1000"

# ------------------------------------------------------------------
# The server, emulated: a reload turns /etc/exports into the export table
# ($R/var/lib/nfs/etab, one client a line) and the "exportfs -v" listing, in
# which the kernel adds options of its own, a long path stands on a line of its
# own and "*" is printed as <world>.

reload() {
  local line w path host opts logical="" ws
  : >"$R/var/lib/nfs/etab"
  : >"$WORK/exportfs-v"
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line == *\\ ]]; then
      logical+="${line%\\} "
      continue
    fi
    logical+=$line
    line=${logical%%#*}
    logical=""
    read -r -a w <<<"$line"
    ((${#w[@]} >= 2)) || continue
    path=${w[0]}
    for host in "${w[@]:1}"; do
      [[ $host != -* ]] || continue
      opts=ro
      if [[ $host == *'('* ]]; then
        opts=${host#*(}
        opts=${opts%)}
        host=${host%%(*}
      fi
      printf '%s\t%s(%s,sec=sys,secure_locks)\n' "$path" "$host" "$opts" >>"$R/var/lib/nfs/etab"
      [[ $host != '*' ]] || host='<world>'
      ws=${path//\\040/ }
      if ((${#ws} > 14)); then
        printf '%s\n\t\t%s(%s,sec=sys,secure_locks)\n' "$ws" "$host" "$opts" >>"$WORK/exportfs-v"
      else
        printf '%-14s\t%s(%s,sec=sys,secure_locks)\n' "$ws" "$host" "$opts" >>"$WORK/exportfs-v"
      fi
    done
  done <"$R/$LIVE_REL"
}

# The module's side: its model is what its line pattern reads from the
# listing (EXP[path] = clients "host(options)" LF-separated, ST[path] state);
# the writer runs create, addentry per export, and the two renames.
RE_LISTING='([a-zA-Z0-9./_-]+)[[:space:]]+([a-zA-Z0-9./-]+)\(([a-zA-Z0-9,_=[:space:]-]+)\)'

exports_snapshot() {
  declare -gA EXP=() ST=()
  local line
  while IFS= read -r line; do
    line=${line#"${line%%[! ]*}"}
    [[ -n $line && $line != '#'* ]] || continue
    [[ $line =~ $RE_LISTING ]] || continue
    local p=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} o=${BASH_REMATCH[3]}
    if [[ $'\n'${EXP[$p]-} != *$'\n'"$h("* ]]; then EXP[$p]+="$h($o)"$'\n'; fi
    ST[$p]=0
  done <"$WORK/exportfs-v"
}

exports_write() {
  local p c line
  bash "$SCRIPTS/$EX" create || return 1
  while IFS= read -r p; do
    [[ -n $p && ${ST[$p]} != 4 ]] || continue
    line="$p "
    while IFS= read -r c; do
      [[ -n $c ]] || continue
      line+="$c "
    done <<<"${EXP[$p]}"
    [[ $line != "$p " ]] || continue
    bash "$SCRIPTS/$EX" addentry "$line" || return 1
  done < <(printf '%s\n' "${!EXP[@]}" | sort)
  bash "$SCRIPTS/$EX" rename /etc/exports /etc/exports.bak || return 1
  bash "$SCRIPTS/$EX" rename /etc/exports.nk /etc/exports || return 1
  reload
}

# configure PATH HOST...: the NFS share operation's new client list (hosts
# already listed keep their options, the others are replaced).
configure() {
  local p=$1 h c out=""
  shift
  for h in "$@"; do
    c=$(grep -m1 -F "$h(" <<<"${EXP[$p]-}") || c="$h($OPTS)"
    out+="$c"$'\n'
  done
  EXP[$p]=$out
  ST[$p]=0
  exports_write && exports_snapshot
}

remove_export() {
  ST[$1]=4
  exports_write && exports_snapshot
}

unowned() {
  awk '{ line = $0; sub(/#.*/, "", line); split(line, w, /[ \t]+/); p = (w[1] == "" ? w[2] : w[1])
         gsub(/"/, "", p); sub(/\/+$/, "", p) }
       p ~ /^\/nfs[0-9]+\.[0-9]+$/ { next } { print }' "$1"
}

# ------------------------------------------------------------------
echo "# arguments"
new_root
cp "$FIX/exports" "$R/$LIVE_REL"
before=$(snapshot "$R")
expect_refused "no operation" "$EX"
expect_refused "unknown operation" "$EX" readconfig
for argv in "create x" "addentry" "addentry a b" "rename /etc/exports"; do
  read -r -a a <<<"$argv"
  expect_refused "wrong argument count: $argv" "$EX" "${a[@]}"
done
expect_refused "addentry before create" "$EX" addentry "/nfs3.1 10.0.0.5(rw) "
expect_refused "rename of another file" "$EX" rename /etc/shadow /etc/exports
expect_refused "rename to another file" "$EX" rename /etc/exports /tmp/exports
expect_refused "rename of a missing file" "$EX" rename /etc/exports.bak /etc/exports
expect_eq "refused calls write nothing" "$before" "$(snapshot "$R")"

echo "# the emulated server agrees with the real one"
new_root
cp "$FIX/exports" "$R/$LIVE_REL"
reload
expect_eq "the module's reading of the fixture, from the emulated listing" \
  "/nfs3.1 10.0.0.5 /nfs3.1 10.0.1.0/24 /srv 127.0.0.1" \
  "$(grep -o -E "$RE_LISTING" "$WORK/exportfs-v" | sed -E 's/^([^ \t]+)[ \t]+([^(]+)\(.*/\1 \2/' | sort | paste -sd' ')"
expect_eq "... is what it reads from the captured exportfs -v" \
  "/nfs3.1 10.0.0.5 /nfs3.1 10.0.1.0/24 /srv 127.0.0.1" \
  "$(grep -o -E "$RE_LISTING" "$CAPTURES/exportfs-v.stdout" | sed -E 's/^([^ \t]+)[ \t]+([^(]+)\(.*/\1 \2/' | sort | paste -sd' ')"

echo "# a full round of module operations"
new_root
cp "$FIX/exports" "$R/$LIVE_REL"
printf '%s\n' '/nfs4.1 10.0.0.9(rw,no_subtree_check)   # slot 4: its directory is missing, so not exported' \
  '/nfs5.1 *(ro,no_subtree_check) 10.0.0.10(rw,no_subtree_check) fe80::1(rw,no_subtree_check)' >>"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/exports.orig"
reload
grep -v '^/nfs4.1' "$R/var/lib/nfs/etab" >"$WORK/etab" && cp "$WORK/etab" "$R/var/lib/nfs/etab"
grep -v '^/nfs4.1' "$WORK/exportfs-v" >"$WORK/etab" && cp "$WORK/etab" "$WORK/exportfs-v"
exports_snapshot
expect_eq "the model misses the long path, the world export and /nfs4.1" "/nfs3.1 /nfs5.1 /srv" "$(printf '%s\n' "${!EXP[@]}" | sort | paste -sd' ')"

expect_true "rewrite from an unchanged model" exports_write
expect_same "an unchanged model rewrites exports byte for byte (written options, long path, world export)" "$WORK/exports.orig" "$R/$LIVE_REL"
expect_same "the previous file is kept as exports.bak" "$WORK/exports.orig" "$R/etc/exports.bak"
grep -v '^/nfs4.1' "$R/var/lib/nfs/etab" >"$WORK/etab" && cp "$WORK/etab" "$R/var/lib/nfs/etab"
exports_snapshot

expect_true "export volume 3.2 to two hosts" configure /nfs3.2 10.0.0.7 10.0.3.0/24
expect_eq "the new export is appended as the module wrote it" "/nfs3.2 10.0.0.7($OPTS) 10.0.3.0/24($OPTS) " "$(tail -n 1 "$R/$LIVE_REL")"

pos=$(grep -n '^/nfs3.1 ' "$R/$LIVE_REL" | cut -d: -f1)
expect_true "new client list for 3.1: keep 10.0.0.5, drop 10.0.1.0/24, add 10.0.0.8" configure /nfs3.1 10.0.0.5 10.0.0.8
expect_eq "the line keeps its place and 10.0.0.5 its written options" \
  "$pos:/nfs3.1 10.0.0.5($OPTS) 10.0.0.8($OPTS)" "$(grep -n '^/nfs3.1 ' "$R/$LIVE_REL")"

expect_true "new client list for 5.1: only 10.0.0.11" configure /nfs5.1 10.0.0.11
expect_eq "clients the module cannot read stay, the one it read goes" \
  "/nfs5.1 *(ro,no_subtree_check) fe80::1(rw,no_subtree_check) 10.0.0.11($OPTS)" "$(grep '^/nfs5.1 ' "$R/$LIVE_REL")"

expect_true "remove the export of 3.2" remove_export /nfs3.2
expect_eq "its line is gone" "" "$(grep '^/nfs3.2' "$R/$LIVE_REL")"
expect_true "remove the export of 3.1" remove_export /nfs3.1
expect_eq "its line is gone too" "" "$(grep '^/nfs3.1' "$R/$LIVE_REL")"

expect_true "the export the server did not list survived" grep -q -x -F '/nfs4.1 10.0.0.9(rw,no_subtree_check)   # slot 4: its directory is missing, so not exported' "$R/$LIVE_REL"
unowned "$WORK/exports.orig" >"$WORK/exports.unowned"
unowned "$R/$LIVE_REL" >"$WORK/exports.unowned.after"
expect_same "every unowned line survived, in order" "$WORK/exports.unowned" "$WORK/exports.unowned.after"

echo "# a failed reload puts the previous file back"
new_root
cp "$FIX/exports" "$R/$LIVE_REL"
cp "$FIX/etab" "$R/var/lib/nfs/etab"
cp "$CAPTURES/exportfs-v.stdout" "$WORK/exportfs-v"
exports_snapshot
run "$EX" create
run "$EX" addentry "/nfs3.2 10.0.0.7(bogusopt) "
run "$EX" rename /etc/exports /etc/exports.bak
expect_true "the backup rename leaves exports in place" cmp -s "$FIX/exports" "$R/$LIVE_REL"
run "$EX" rename /etc/exports.nk /etc/exports
cp "$R/$LIVE_REL" "$WORK/exports.rejected"
expect_ok "rename exports to exports.err" "$EX" rename /etc/exports /etc/exports.err
expect_ok "rename exports.bak to exports" "$EX" rename /etc/exports.bak /etc/exports
expect_same "the previous file is back" "$FIX/exports" "$R/$LIVE_REL"
expect_same "the rejected one is kept as exports.err" "$WORK/exports.rejected" "$R/etc/exports.err"
expect_true "exports.bak is gone" test ! -e "$R/etc/exports.bak"

echo "# without the export table nothing counts as read"
new_root
cp "$FIX/exports" "$R/$LIVE_REL"
run "$EX" create
run "$EX" rename /etc/exports.nk /etc/exports
expect_same "an empty rewrite keeps every line" "$FIX/exports" "$R/$LIVE_REL"

echo "# continued lines and comments on owned lines"
new_root
printf '%s\n' "/nfs3.1 10.0.0.5(rw) \\" '        10.0.0.6(rw) # two recorders' '/srv 127.0.0.1(rw)' >"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/exports.cont"
reload
exports_snapshot
exports_write
expect_same "an unchanged continued line stays as it was" "$WORK/exports.cont" "$R/$LIVE_REL"
configure /nfs3.1 10.0.0.6
expect_eq "a changed one becomes one line with its comment" \
  "$(printf '%s\n' '/nfs3.1 10.0.0.6(rw) # two recorders' '/srv 127.0.0.1(rw)')" "$(cat "$R/$LIVE_REL")"

echo "# values that would change the structure are refused"
new_root
cp "$FIX/exports" "$R/$LIVE_REL"
run "$EX" create
before=$(snapshot "$R")
expect_refused "a line feed" "$EX" addentry $'/nfs3.1 10.0.0.5(rw) \n/ *(rw,no_root_squash) '
expect_refused "a carriage return" "$EX" addentry $'/nfs3.1 10.0.0.5(rw)\r'
expect_refused "a host with a blank" "$EX" addentry "/nfs3.1 evil 10.0.0.5(rw) "
expect_refused "a host with '('" "$EX" addentry "/nfs3.1 a(b(rw) "
expect_refused "options with ')'" "$EX" addentry "/nfs3.1 10.0.0.5(rw)x) "
expect_refused "a comment sign" "$EX" addentry "/nfs3.1 10.0.0.5(rw) #"
expect_refused "a relative path" "$EX" addentry "nfs3.1 10.0.0.5(rw) "
expect_refused "no client" "$EX" addentry "/nfs3.1 "
expect_eq "refused values write nothing" "$before" "$(snapshot "$R")"
expect_ok "a legal line" "$EX" addentry "/nfs3.1 10.0.0.5($OPTS) 10.0.1.0/24($OPTS) "
expect_eq "... is written unchanged" "/nfs3.1 10.0.0.5($OPTS) 10.0.1.0/24($OPTS) " "$(cat "$R/etc/exports.nk")"

echo "# owner and mode"
new_root
cp "$FIX/exports" "$R/$LIVE_REL"
chmod 640 "$R/$LIVE_REL"
if is_root; then chown 65534:65534 "$R/$LIVE_REL"; fi
want=$(stat -c '%u:%g %a' "$R/$LIVE_REL")
run "$EX" create
run "$EX" addentry "/nfs7.1 10.0.0.5(rw) "
expect_ok "install" "$EX" rename /etc/exports.nk /etc/exports
expect_eq "the new exports keeps owner and mode" "$want" "$(stat -c '%u:%g %a' "$R/$LIVE_REL")"

finish
