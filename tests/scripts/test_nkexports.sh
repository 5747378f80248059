#!/bin/bash
# Tests of scripts/nkexports.sh on a temporary root: the module's rewriting of
# /etc/exports, what survives it, what is refused, and what the server exports
# afterwards.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

EX=nkexports.sh
LIVE_REL=etc/exports
OPTS="rw,all_squash,nohide,insecure,no_subtree_check,async,anonuid=1000,anongid=1000"

# ------------------------------------------------------------------
# The server.
#
# Where it can (as root, with nfs-kernel-server and unshare), the real
# exportfs runs in a chroot on the test's root: the bind-mounted /usr, a few
# files of /etc, a private mount and network namespace and no /proc, so it
# reads $R/etc/exports, writes $R/var/lib/nfs/etab and cannot reach this
# machine's NFS server. Otherwise an emulation stands in, which makes the same
# of the files used here: the export table one client a line, and a listing
# with the kernel's options added, a long path on a line of its own, "*" (or
# no host) as <world>, host names as $R/etc/hosts resolves them and names
# under .invalid not exported. Its listing goes to $WORK/exportfs-v.
# NK_TEST_EMULATE_EXPORTFS=1 makes the emulation stand in anyway.

# shellcheck source=mount_namespace.sh
source "$LIB_DIR/mount_namespace.sh"
REAL=0
WHY_EMULATED="it needs root, nfs-kernel-server, chroot and a merged /usr"
if [[ -z ${NK_TEST_EMULATE_EXPORTFS-} ]] && is_root && command -v exportfs >/dev/null 2>&1 &&
  command -v chroot >/dev/null 2>&1 && [[ -L /bin && -L /lib ]]; then
  if nk_mount_namespace "$WORK"; then
    REAL=1
  else
    WHY_EMULATED=$NK_UNSHARE_REASON
  fi
fi

# fresh_root: a new root with the chroot's pieces and the exported directories.
fresh_root() {
  local l f
  new_root
  mkdir -p "$R/usr" "$R/nfs3.1" "$R/nfs3.2" "$R/nfs4.1" "$R/nfs5.1" "$R/srv" "$R/mnt/with space"
  for l in bin sbin lib lib32 lib64 libx32; do
    if [[ -L /$l ]]; then ln -s "$(readlink "/$l")" "$R/$l"; fi
  done
  for f in passwd group nsswitch.conf netconfig host.conf; do
    if [[ -e /etc/$f ]]; then cp "/etc/$f" "$R/etc/"; fi
  done
  printf '%s\n' '127.0.0.1 localhost' '127.0.0.2 recorder1.example.com recorder1' >"$R/etc/hosts"
}

# reload: "exportfs -ra" (its exit code), then the listing.
reload() {
  if ((REAL)); then
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare "${NK_UNSHARE_MOUNT[@]}" --net bash -c '
      mount --bind /usr "$1/usr" || exit 90
      chroot "$1" exportfs -ra 2>"$2/exportfs-ra"
      rc=$?
      chroot "$1" exportfs -v >"$2/exportfs-v" || exit 91
      exit "$rc"' _ "$R" "$WORK"
  else
    emulated_reload
  fi
}

emulated_reload() {
  local line w path host opts logical="" shown canonical
  : >"$R/var/lib/nfs/etab"
  : >"$WORK/exportfs-v"
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line == *\\ ]]; then
      logical+="${line%\\} "
      continue
    fi
    logical+=$line
    trim "${logical%%#*}"
    line=$TRIMMED
    logical=""
    if [[ $line == \"* ]]; then
      path=${line#\"}
      path=${path%%\"*}
      line=${line#\"*\"}
    else
      path=${line%%[[:space:]]*}
      line=${line#"$path"}
    fi
    read -r -a w <<<"$line"
    ((${#w[@]})) || continue
    shown=$(printf '%b' "$path")
    for host in "${w[@]}"; do
      [[ $host != -* ]] || continue
      opts=ro
      if [[ $host == *'('* ]]; then
        opts=${host#*(}
        opts=${opts%)}
        host=${host%%(*}
      fi
      [[ -n $host ]] || host='*'
      [[ $host != *.invalid ]] || continue
      canonical=$(awk -v h="${host,,}" '{ for (i = 2; i <= NF; i++) if ($i == h) { print $2; exit } }' "$R/etc/hosts")
      [[ -z $canonical ]] || host=$canonical
      printf '%s\t%s(%s,sec=sys,secure_locks)\n' "${shown// /\\040}" "$host" "$opts" >>"$R/var/lib/nfs/etab"
      [[ $host != '*' ]] || host='<world>'
      if ((${#shown} > 14)); then
        printf '%s\n\t\t%s(%s,sec=sys,secure_locks)\n' "$shown" "$host" "$opts" >>"$WORK/exportfs-v"
      else
        printf '%-14s\t%s(%s,sec=sys,secure_locks)\n' "$shown" "$host" "$opts" >>"$WORK/exportfs-v"
      fi
    done
  done <"$R/$LIVE_REL"
}

# listed PATH: the hosts the server's listing shows for PATH, sorted.
listed() {
  awk -v p="$1" '$0 !~ /^[ \t]/ { sub(/[ \t]+$/, ""); if (index($0, "(")) { path = $0; sub(/[ \t]+[^ \t]+$/, "", path)
         host = $NF } else { pending = $0; next } }
       $0 ~ /^[ \t]/ { path = pending; host = $1 }
       path == p { sub(/\(.*/, "", host); print host }' "$WORK/exportfs-v" | sort | paste -sd' '
}

# ------------------------------------------------------------------
# The module's side: its model is what it reads from the listing, every
# client of every form (a long path on a line of its own is followed by its
# client; <world> is "*"): EXP[path] = clients "host(options)" LF-separated,
# ST[path] its state. The writer runs create, addentry per export (a blank in
# a path written \040), and the two renames.

trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  TRIMMED=${s%"${s##*[![:space:]]}"}
}

exports_snapshot() {
  declare -gA EXP=() ST=()
  local raw line pending="" path word host
  while IFS= read -r raw; do
    trim "$raw"
    line=$TRIMMED
    if [[ -z $line || $line == '#'* ]]; then
      pending=""
      continue
    fi
    word=${line##*[[:blank:]]}
    if [[ $word != ?*'('*')' ]]; then
      [[ $raw == [[:blank:]]* ]] || pending=$line
      continue
    fi
    if [[ $word != "$line" ]]; then
      trim "${line%"$word"}"
      path=$TRIMMED
    elif [[ $raw == [[:blank:]]* && -n $pending ]]; then
      path=$pending
    else
      [[ $raw == [[:blank:]]* ]] || pending=$line
      continue
    fi
    pending=""
    host=${word%%(*}
    [[ $host != '<world>' ]] || host='*'
    word="$host(${word#*(}"
    if [[ $'\n'${EXP[$path]-} != *$'\n'"$host("* ]]; then EXP[$path]+="$word"$'\n'; fi
    ST[$path]=0
  done <"$WORK/exportfs-v"
}

exports_write() {
  local p c line
  helper "$EX" create || return 1
  while IFS= read -r p; do
    [[ -n $p && ${ST[$p]} != 4 ]] || continue
    line="${p// /\\040} "
    while IFS= read -r c; do
      [[ -n $c ]] || continue
      line+="$c "
    done <<<"${EXP[$p]}"
    [[ $line != "${p// /\\040} " ]] || continue
    helper "$EX" addentry "$line" || return 1
  done < <(printf '%s\n' "${!EXP[@]}" | sort)
  helper "$EX" rename /etc/exports /etc/exports.bak || return 1
  helper "$EX" rename /etc/exports.nk /etc/exports || return 1
  reload
}

# configure PATH HOST...: the NFS share operation's new client list (hosts
# already listed keep their options, the others are replaced).
configure() {
  local p=$1 h c found out=""
  shift
  for h in "$@"; do
    found="$h($OPTS)"
    while IFS= read -r c; do
      if [[ -n $c && ${c%%(*} == "$h" ]]; then
        found=$c
        break
      fi
    done <<<"${EXP[$p]-}"
    out+="$found"$'\n'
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

# model: the model's exports and hosts, "path:host ..." sorted.
model() {
  local p c
  for p in "${!EXP[@]}"; do
    while IFS= read -r c; do
      [[ -z $c ]] || printf '%s:%s\n' "$p" "${c%%(*}"
    done <<<"${EXP[$p]}"
  done | sort | paste -sd' '
}

# ------------------------------------------------------------------
if ((!REAL)); then
  skip "the real exportfs ($WHY_EMULATED): the emulation stands in"
fi

echo "# arguments"
fresh_root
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

echo "# the module reads every client form of the real listing"
FORMS_MODEL="/mnt/with space:10.0.0.11 /nfs12.34:* /nfs12.34:10.0.0.14 /nfs3.1:10.0.0.5 /nfs3.1:10.0.1.0/24 \
/nfs3.2:* /nfs3.3:@cameras /nfs3.4:2001:db8::/64 /nfs3.4:fe80::2 /nfs3.5:*.example.com /nfs3.5:rec?.example.com \
/nfs3.5:rec[0-9].example.com /nfs3.6:10.0.2.0/255.255.255.0 /nfs3.7:localhost /nfs3.7:recorder1.example.com \
/nfs3.8:* /nfs3.8:10.0.0.8 /nfs4.1:10.0.0.12 /nfs4.1:10.0.0.13 /nfs4.2:[2001:db8::7] /nfs4.3:gss/krb5i \
/srv/camera-archive-long-name:10.0.0.10 /srv/camera-archive-long-name:10.0.0.9 /srv/x(y):10.0.0.15"
cp "$CAPTURES/exportfs-v-forms.stdout" "$WORK/exportfs-v"
exports_snapshot
expect_eq "the captured listing of etc-exports.forms" "$FORMS_MODEL" "$(model)"
fresh_root
cp "$CAPTURES/etc-exports.forms" "$R/$LIVE_REL"
emulated_reload
exports_snapshot
expect_eq "the emulated server lists that file as the real one did" "$FORMS_MODEL" "$(model)"
if ((REAL)); then
  mkdir -p "$R/nfs3.3" "$R/nfs3.4" "$R/nfs3.5" "$R/nfs3.6" "$R/nfs3.7" "$R/nfs3.8" "$R/nfs4.2" \
    "$R/nfs4.3" "$R/nfs4.4" "$R/nfs12.34" "$R/srv/camera-archive-long-name" "$R/srv/x(y)"
  reload
  exports_snapshot
  expect_eq "... and so does the real exportfs now" "$FORMS_MODEL" "$(model)"
fi

echo "# a full round of module operations"
fresh_root
cp "$FIX/exports" "$R/$LIVE_REL"
printf '%s\n' '/nfs4.1 recorder9.invalid(rw,no_subtree_check)   # does not resolve, so not exported' \
  '/nfs5.1 *(ro,no_subtree_check) 10.0.0.10(rw,no_subtree_check) fe80::1(rw,no_subtree_check)' >>"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/exports.orig"
reload
exports_snapshot
expect_eq "the model holds every export the server lists: the long path, every host, IPv6" \
  "/mnt/with space:* /nfs3.1:10.0.0.5 /nfs3.1:10.0.1.0/24 /nfs5.1:* /nfs5.1:10.0.0.10 /nfs5.1:fe80::1 /srv:127.0.0.1" \
  "$(model)"

expect_true "rewrite from an unchanged model" exports_write
expect_same "an unchanged model rewrites exports byte for byte (written options, long path, world export)" "$WORK/exports.orig" "$R/$LIVE_REL"
expect_same "the previous file is kept as exports.bak" "$WORK/exports.orig" "$R/etc/exports.bak"
exports_snapshot

expect_true "export volume 3.2 to two hosts" configure /nfs3.2 10.0.0.7 10.0.3.0/24
expect_eq "the new export is appended as the module wrote it" "/nfs3.2 10.0.0.7($OPTS) 10.0.3.0/24($OPTS) " "$(tail -n 1 "$R/$LIVE_REL")"

pos=$(grep -n '^/nfs3.1 ' "$R/$LIVE_REL" | cut -d: -f1)
expect_true "new client list for 3.1: keep 10.0.0.5, drop 10.0.1.0/24, add 10.0.0.8" configure /nfs3.1 10.0.0.5 10.0.0.8
expect_eq "the line keeps its place and 10.0.0.5 its written options" \
  "$pos:/nfs3.1 10.0.0.5($OPTS) 10.0.0.8($OPTS)" "$(grep -n '^/nfs3.1 ' "$R/$LIVE_REL")"

expect_true "new client list for 5.1: only 10.0.0.11" configure /nfs5.1 10.0.0.11
expect_eq "the grants the request leaves out are gone from the file, whatever their form" \
  "/nfs5.1 10.0.0.11($OPTS)" "$(grep '^/nfs5.1 ' "$R/$LIVE_REL")"
expect_eq "... and from the server" "10.0.0.11" "$(listed /nfs5.1)"

expect_true "remove the export of 3.2" remove_export /nfs3.2
expect_eq "its line is gone" "" "$(grep '^/nfs3.2' "$R/$LIVE_REL")"
expect_true "remove the export of 3.1" remove_export /nfs3.1
expect_eq "its line is gone too" "" "$(grep '^/nfs3.1' "$R/$LIVE_REL")"
expect_eq "... and the server exports neither" "" "$(listed /nfs3.1)$(listed /nfs3.2)"

expect_true "the export the server did not list survived" grep -q -x -F '/nfs4.1 recorder9.invalid(rw,no_subtree_check)   # does not resolve, so not exported' "$R/$LIVE_REL"
unowned "$WORK/exports.orig" >"$WORK/exports.unowned"
unowned "$R/$LIVE_REL" >"$WORK/exports.unowned.after"
expect_same "every unowned line survived, in order" "$WORK/exports.unowned" "$WORK/exports.unowned.after"

echo "# a module line holding any client form: published again, and withdrawn"
FORMS=('*(rw,no_subtree_check)' '(rw,no_subtree_check)' '10.0.0.8 (rw,no_subtree_check)'
  '@cameras(rw,no_subtree_check)' 'fe80::2(rw,no_subtree_check) 2001:db8::/64(rw,no_subtree_check)'
  '*.example.com(rw,no_subtree_check) rec?.example.com(ro,no_subtree_check) rec[0-9].example.com(ro,no_subtree_check)'
  '10.0.2.0/255.255.255.0(rw,no_subtree_check)' '[2001:db8::7](rw,no_subtree_check)'
  'gss/krb5i(rw,no_subtree_check)' 'recorder1(rw,no_subtree_check) LOCALHOST(rw,no_subtree_check)'
  $'10.0.0.5(rw,no_subtree_check) \\\n\t-ro,no_subtree_check 10.0.0.6')
for form in "${FORMS[@]}"; do
  for step in publish withdraw; do
    fresh_root
    printf '%s\n' '/srv 127.0.0.1(rw,sync,no_subtree_check)' "/nfs3.1 $form   # by hand" '# end' >"$R/$LIVE_REL"
    reload
    exports_snapshot
    name=${form//$'\n'/ }
    name="$name ($step)"
    if [[ -z ${EXP["/nfs3.1"]-} ]]; then
      fail "$name: the module reads the clients"
      continue
    fi
    if [[ $step == publish ]]; then
      configure /nfs3.1 10.0.0.7
      expect_eq "$name: the line holds only the new client" "/nfs3.1 10.0.0.7($OPTS) # by hand" "$(grep '^/nfs3.1' "$R/$LIVE_REL")"
      expect_eq "$name: the server exports it to the new client only" "10.0.0.7" "$(listed /nfs3.1)"
    else
      remove_export /nfs3.1
      expect_eq "$name: the line is gone" "" "$(grep -e '^/nfs3.1' -e '^[[:space:]]' "$R/$LIVE_REL")"
      expect_eq "$name: the server no longer exports it" "" "$(listed /nfs3.1)"
    fi
    expect_eq "$name: the other lines stay" "$(printf '%s\n' '/srv 127.0.0.1(rw,sync,no_subtree_check)' '# end')" \
      "$(grep -v '^/nfs3.1' "$R/$LIVE_REL")"
  done
done

echo "# a withdrawn export loses its lines, exported or not"
# A restored backup grants /nfs3.1 as root to 10.0.0.5, to everyone and more;
# /nfs3.2 is granted too, but its directory is missing: the server does not
# export it, so the module never read it.
for exported in yes no; do
  fresh_root
  [[ $exported == yes ]] || rmdir "$R/nfs3.1"
  printf '%s\n' '/srv 127.0.0.1(rw,sync,no_subtree_check)' \
    '/nfs3.1 10.0.0.5(rw,no_subtree_check,anonuid=0) *(ro,no_subtree_check) @cams(rw,no_subtree_check) fe80::1(rw,no_subtree_check)' \
    '/nfs4.1 recorder9.invalid(rw,no_subtree_check)   # does not resolve, so not exported' >"$R/$LIVE_REL"
  reload
  exports_snapshot
  helper "$EX" create
  expect_refused "withdraw of a site's export ($exported)" "$EX" withdraw /srv
  expect_ok "withdraw /nfs3.1 (exported: $exported)" "$EX" withdraw /nfs3.1
  helper "$EX" rename /etc/exports /etc/exports.bak
  expect_true "the rename" helper "$EX" rename /etc/exports.nk /etc/exports
  reload
  expect_eq "... drops its line and keeps the others (exported: $exported)" \
    "$(printf '%s\n' '/srv 127.0.0.1(rw,sync,no_subtree_check)' '/nfs4.1 recorder9.invalid(rw,no_subtree_check)   # does not resolve, so not exported')" \
    "$(cat "$R/$LIVE_REL")"
  expect_eq "... and the server exports nothing of it" "" "$(listed /nfs3.1)"
done

echo "# host names keep the form they are written in"
fresh_root
printf '%s\n' '/nfs3.2 recorder1(rw,no_subtree_check)' >"$R/$LIVE_REL"
reload
exports_snapshot
expect_eq "the server lists the name as it resolved it" "recorder1.example.com" "$(listed /nfs3.2)"
exports_write
expect_eq "an unchanged model keeps the written name" "/nfs3.2 recorder1(rw,no_subtree_check)" "$(cat "$R/$LIVE_REL")"
exports_snapshot
configure /nfs3.2 recorder1 10.0.0.5
expect_eq "a request naming it keeps its line and options" "/nfs3.2 recorder1(rw,no_subtree_check) 10.0.0.5($OPTS)" "$(cat "$R/$LIVE_REL")"

echo "# a failed reload puts the previous file back"
fresh_root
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
if ((REAL)); then
  rc=0
  reload || rc=$?
  expect_true "the real exportfs rejects it" test "$rc" -ne 0
fi
expect_ok "rename exports to exports.err" "$EX" rename /etc/exports /etc/exports.err
expect_ok "rename exports.bak to exports" "$EX" rename /etc/exports.bak /etc/exports
expect_same "the previous file is back" "$FIX/exports" "$R/$LIVE_REL"
expect_same "the rejected one is kept as exports.err" "$WORK/exports.rejected" "$R/etc/exports.err"
expect_true "exports.bak is gone" test ! -e "$R/etc/exports.bak"

echo "# without the export table nothing counts as read"
fresh_root
cp "$FIX/exports" "$R/$LIVE_REL"
run "$EX" create
run "$EX" rename /etc/exports.nk /etc/exports
expect_same "an empty rewrite keeps every line" "$FIX/exports" "$R/$LIVE_REL"

echo "# continued lines and comments on owned lines"
fresh_root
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
fresh_root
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
fresh_root
cp "$FIX/exports" "$R/$LIVE_REL"
chmod 640 "$R/$LIVE_REL"
if is_root; then chown 65534:65534 "$R/$LIVE_REL"; fi
want=$(stat -c '%u:%g %a' "$R/$LIVE_REL")
run "$EX" create
run "$EX" addentry "/nfs7.1 10.0.0.5(rw) "
expect_ok "install" "$EX" rename /etc/exports.nk /etc/exports
expect_eq "the new exports keeps owner and mode" "$want" "$(stat -c '%u:%g %a' "$R/$LIVE_REL")"

finish
