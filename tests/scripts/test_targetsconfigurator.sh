#!/bin/bash
# Tests of scripts/targetsconfigurator.sh on a temporary root: the module's
# rewriting of the tgt targets configuration, checked against the real
# tgt-admin's parser, what survives a rewrite, what is refused.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

TC=targetsconfigurator.sh
LIVE_REL=etc/tgt/targets.conf
# The daemon's listing: the captured one, for the partitions of the fixture.
SHOW=$WORK/tgt-admin-show
sed -E 's#(Backing store path: /dev/disk/by-slot/[0-9]+)$#\1-part1#' "$CAPTURES/tgt-admin-show.stdout" >"$SHOW"
tgt_stub
export PATH="$STUB_BIN:$PATH"
export NK_TEST_TGT_SHOW=$SHOW

DEFAULTS=(DataDigest=None FirstBurstLength=65536 ImmediateData=Yes InitialR2T=No MaxBurstLength=16776192
  Maxxmitdatasegment=262144 Wthreads=8 headerDigest=None maxRecvDataSegmentLen=262144 maxoutstandingr2t=8)

# ------------------------------------------------------------------
# The module's side: its targets are the daemon's ("tgt-admin -s": name, the
# last backing store before the ACL, the ACL lines joined with ","); its
# writer runs -c, -r, the global part (-o lines, or -p parameters), -t per
# target and -m.

targets_snapshot() {
  TN=() TB=() TA=() TS=()
  local line name="" store="" acl="" inacl=0 re_t='^Target [0-9]+: ([^,]*)$' re_b='^Backing store path: ([^,]*)$'
  while IFS= read -r line; do
    line=${line#"${line%%[! ]*}"}
    line=${line%"${line##*[! ]}"}
    if [[ $line =~ $re_t ]]; then
      if ((inacl)); then TN+=("$name") TB+=("$store") TA+=("$acl") TS+=(0); fi
      name=${BASH_REMATCH[1]}
      inacl=0
    elif ((inacl)); then
      [[ -z $line ]] || acl+=${acl:+,}$line
    elif [[ $line =~ $re_b ]]; then
      store=${BASH_REMATCH[1]}
    elif [[ $line == "ACL information:" ]]; then
      inacl=1
      acl=""
    fi
  done <"$NK_TEST_TGT_SHOW"
  if ((inacl)); then TN+=("$name") TB+=("$store") TA+=("$acl") TS+=(0); fi
}

# targets_write MODE: MODE is "keep" (-o the lines outside targets), "defaults"
# or "custom" (-p the parameters in CUSTOM).
targets_write() {
  local mode=$1 text line in=0 ok=1 kv i kept=()
  helper "$TC" -c || return 1
  text=$(helper "$TC" -r) || return 1
  # Blocks as tgt-admin reads them: comments neither open nor close one.
  local re_open='^[[:space:]]*<target[[:space:]]' code
  while IFS= read -r line; do
    code=${line%%#*}
    if ((!in)); then
      if [[ $code =~ $re_open ]]; then in=1; else kept+=("$line"); fi
    fi
    [[ $code != *'</target>'* ]] || in=0
  done <<<"$text"
  case $mode in
  keep) for line in "${kept[@]}"; do helper "$TC" -o "$line" || ok=0; done ;;
  defaults) for kv in "${DEFAULTS[@]}"; do helper "$TC" -p "${kv%%=*}" "${kv#*=}" || ok=0; done ;;
  custom) for kv in "${CUSTOM[@]}"; do helper "$TC" -p "${kv%%=*}" "${kv#*=}" || ok=0; done ;;
  esac
  for i in "${!TN[@]}"; do
    ((TS[i] != 4)) || continue
    helper "$TC" -t "${TN[i]}" "${TB[i]}" "${TA[i]}" || ok=0
  done
  ((ok)) || return 1
  helper "$TC" -m
}

# What tgt-admin makes of a file: its dry run's commands, without the lines
# that depend on the daemon or the disks.
dry_run() {
  tgt-admin --execute --pretend -c "$1" 2>/dev/null | grep -E -e '^# Adding target' -e ' -I ' -e 'backing-store|-b '
}

unowned() {
  awk '{ code = $0; sub(/#.*/, "", code) }
       code ~ /^[ \t]*<target[ \t]/ { name = code; sub(/.*<target[ \t]+/, "", name); sub(/>.*/, "", name)
         inblock = 1; owned = (index(name, "iqn.vozizoduvivod:disk") == 1) }
       { if (inblock) { if (!owned) print } else if (!(code ~ /^[ \t]*[^ \t#<=]+[ \t]*=/)) print }
       code ~ /<\/target>/ { inblock = 0 }' "$1"
}

# outside_blocks FILE: the lines outside target blocks, as tgt-admin reads them.
outside_blocks() {
  awk '{ code = $0; sub(/#.*/, "", code) }
       !inblock && code ~ /^[ \t]*<target[ \t]/ { inblock = 1 }
       !inblock { print }
       code ~ /<\/target>/ { inblock = 0 }' "$1"
}

# block FILE NAME: the lines of target NAME's block.
block() {
  awk -v t="$2" '{ code = $0; sub(/#.*/, "", code) }
       code ~ /^[ \t]*<target[ \t]/ { name = code; sub(/.*<target[ \t]+/, "", name); sub(/>.*/, "", name)
         sub(/[ \t]+$/, "", name); on = (name == t) }
       on { print }
       code ~ /<\/target>/ { on = 0 }' "$1"
}

# initiators FILE: what tgt-admin binds to each target of FILE ("NAME -I
# ADDRESS" and "NAME -Q INITIATOR-NAME" lines), from its dry run.
initiators() {
  tgt-admin --execute --pretend -c "$1" 2>/dev/null |
    awk '/^# Adding target: / { t = $4 } / --op bind --mode target / { print t, $(NF - 1), $NF }'
}

# ------------------------------------------------------------------
echo "# arguments"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
before=$(snapshot "$R")
expect_refused "no option" "$TC"
expect_refused "unknown option" "$TC" -x
for argv in "-r x" "-c x" "-p k" "-p k v w" "-t a b" "-t a b c d" "-o" "-o a b" "-m x"; do
  read -r -a a <<<"$argv"
  expect_refused "wrong argument count: $argv" "$TC" "${a[@]}"
done
expect_refused "-p before -c" "$TC" -p Wthreads 8
expect_refused "-m before -c" "$TC" -m
expect_eq "refused calls write nothing" "$before" "$(snapshot "$R")"
run "$TC" -r
expect_same "-r prints the configuration as it stands" "$FIX/targets.conf" "$OUT"

echo "# a full round of module operations"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
targets_snapshot
expect_eq "the daemon serves disk4 and disk5 only" "iqn.vozizoduvivod:disk4.vol1.abc123 iqn.vozizoduvivod:disk5.vol1.abc123" "${TN[*]}"

expect_true "rewrite keeping the global lines" targets_write keep
expect_same "an unchanged model rewrites the file byte for byte (the target not served, the other target, comments)" "$FIX/targets.conf" "$R/$LIVE_REL"

TN+=(iqn.vozizoduvivod:disk3.vol1.abc123) TB+=(/dev/disk/by-slot/3-part1) TA+=(10.0.0.5) TS+=(0)
expect_true "add a target for disk 3" targets_write keep
expect_eq "the new block is appended, with the global session parameter" \
  "$(printf '%s\n' '<target iqn.vozizoduvivod:disk3.vol1.abc123>' $'\tbacking-store /dev/disk/by-slot/3-part1' $'\tinitiator-address 10.0.0.5' $'\tMaxBurstLength 262144' '</target>')" \
  "$(tail -n 5 "$R/$LIVE_REL")"

pos=$(grep -n 'initiator-address 127.0.0.1' "$R/$LIVE_REL" | cut -d: -f1)
TA[0]=10.0.0.9
expect_true "change the ACL of disk4" targets_write keep
expect_eq "the ACL line changes in place" "$pos:"$'\t'"initiator-address 10.0.0.9" "$(grep -n 'initiator-address 10.0.0.9' "$R/$LIVE_REL")"
expect_true "the other lines of its block stay" grep -q -x $'\twrite-cache off' "$R/$LIVE_REL"

TB[1]=None
expect_true "a target whose disk went missing (the daemon shows None)" targets_write keep
expect_true "keeps its backing store" grep -q -x $'\tbacking-store /dev/disk/by-slot/5-part1' "$R/$LIVE_REL"
TB[1]=/dev/disk/by-slot/5-part2
expect_true "a new backing store" targets_write keep
expect_true "replaces the old one in place" grep -q -x $'\tbacking-store /dev/disk/by-slot/5-part2' "$R/$LIVE_REL"
TB[1]=/dev/disk/by-slot/5-part1
targets_write keep

pos=$(grep -n '^MaxBurstLength=' "$R/$LIVE_REL" | cut -d: -f1)
expect_true "restore the default parameters" targets_write defaults
expect_eq "MaxBurstLength changes in place, the other defaults follow it in order" \
  "$(printf '%s\n' "MaxBurstLength=16776192" "${DEFAULTS[@]}" | grep -v -x 'MaxBurstLength=16776192' | sed '1iMaxBurstLength=16776192')" \
  "$(sed -n "$pos,$((pos + 9))p" "$R/$LIVE_REL")"
CUSTOM=(MaxBurstLength=4096 Wthreads=4)
expect_true "custom parameters" targets_write custom
run "$TC" -r
expect_eq "-r reads back exactly the custom parameters as key=value lines" "MaxBurstLength=4096 Wthreads=4" "$(grep -v '^[[:space:]]*#' "$OUT" | grep '=' | paste -sd' ')"

TS[1]=4
expect_true "delete the target of disk5 (served by the daemon)" targets_write keep
expect_eq "its block is gone" "" "$(grep disk5 "$R/$LIVE_REL")"
expect_true "the target the daemon does not serve survived" grep -q -F '<target iqn.vozizoduvivod:disk6.vol1.abc123>' "$R/$LIVE_REL"
unowned "$FIX/targets.conf" >"$WORK/tgt.unowned"
unowned "$R/$LIVE_REL" >"$WORK/tgt.unowned.after"
expect_same "every unowned line survived, in order" "$WORK/tgt.unowned" "$WORK/tgt.unowned.after"

if is_root; then
  expect_eq "the real tgt-admin reads the targets the module means" \
    "$(printf '%s\n' '# Adding target: iqn.2001-04.com.example:storage.lun1' \
      '# Adding target: iqn.vozizoduvivod:disk3.vol1.abc123' 'tgtadm -C 0 --lld iscsi --op bind --mode target --tid 2 -I 10.0.0.5' \
      '# Adding target: iqn.vozizoduvivod:disk4.vol1.abc123' 'tgtadm -C 0 --lld iscsi --op bind --mode target --tid 3 -I 10.0.0.9' \
      '# Adding target: iqn.vozizoduvivod:disk6.vol1.abc123' 'tgtadm -C 0 --lld iscsi --op bind --mode target --tid 4 -I 10.0.0.6')" \
    "$(dry_run "$R/$LIVE_REL" | grep -v -e '-I ALL')"
else
  skip "the real tgt-admin reads the targets the module means (tgt-admin needs root)"
fi

echo "# global session parameters reach the module's targets, where tgt-admin applies them"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
# A hand-written value in a module's block, in another spelling, and one in
# the site's target.
sed -i -e '/disk5.vol1/a\\tmaxburstlength = 1' -e '/storage.lun1>/a\\tMaxBurstLength 512' "$R/$LIVE_REL"
targets_snapshot
# block_params NAME: the session-parameter lines of target NAME's block.
block_params() {
  awk -v t="<target $1>" '$0 == t { on = 1; next } on && /<\/target>/ { exit }
       on && !/backing-store|initiator-address|write-cache|incominguser|#/' "$R/$LIVE_REL"
}
expect_true "restore the default parameters" targets_write defaults
# In the order of the global lines: the live MaxBurstLength line in its place,
# the other defaults after it.
session_defaults=$(printf '\t%s\n' "MaxBurstLength 16776192" "DataDigest None" "FirstBurstLength 65536" \
  "ImmediateData Yes" "InitialR2T No" "MaxXmitDataSegmentLength 262144" "HeaderDigest None" \
  "MaxRecvDataSegmentLength 262144" "MaxOutstandingR2T 8")
for t in disk4 disk5 disk6; do
  expect_eq "$t: its block holds the defaults that are session parameters, in tgt-admin's spelling" \
    "$session_defaults" "$(block_params "iqn.vozizoduvivod:$t.vol1.abc123")"
done
expect_eq "the site's target keeps its own value" $'\tMaxBurstLength 512' "$(block_params iqn.2001-04.com.example:storage.lun1)"
expect_eq "Wthreads stays a global line only" "Wthreads=8" "$(grep -i wthreads "$R/$LIVE_REL")"
run "$TC" -r
expect_eq "-r still reads back exactly the ten defaults as key=value lines" \
  "$(printf '%s\n' "${DEFAULTS[@]}" | LC_ALL=C sort | paste -sd' ')" \
  "$(grep -v '^[[:space:]]*#' "$OUT" | grep '=' | LC_ALL=C sort | paste -sd' ')"
CUSTOM=(MaxBurstLength=4096 Wthreads=4 ImmediateData=a=b)
expect_true "custom parameters, one with a value no session parameter takes" targets_write custom 2>"$ERR"
expect_eq "the blocks hold exactly the custom session parameter" $'\tMaxBurstLength 4096' \
  "$(block_params iqn.vozizoduvivod:disk4.vol1.abc123)"
expect_true "... and stderr names the one left out" grep -q "ImmediateData=a=b is not applied" "$ERR"
if is_root; then
  expect_eq "the real tgt-admin sets it on the module's targets only" \
    "$(printf '%s\n' '--tid 1 --name MaxBurstLength --value 512' '--tid 2 --name MaxBurstLength --value 4096' \
      '--tid 3 --name MaxBurstLength --value 4096' '--tid 4 --name MaxBurstLength --value 4096')" \
    "$(tgt-admin --execute --pretend -c "$R/$LIVE_REL" 2>/dev/null | grep -oE -e '--tid [0-9]+ --name [A-Za-z]+ --value .*')"
else
  skip "the real tgt-admin sets it on the module's targets only (tgt-admin needs root)"
fi
targets_write custom 2>/dev/null
cp "$R/$LIVE_REL" "$WORK/tgt.custom"
targets_write custom 2>/dev/null
expect_same "a second rewrite with the same parameters changes nothing" "$WORK/tgt.custom" "$R/$LIVE_REL"

echo "# the live file's own lines pass back through -o, whatever they hold"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
sed -i '4a # slot 4 -> camera hall <east>\nFoo = a b' "$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/tgt.odd"
targets_snapshot
expect_true "a rewrite with such lines" targets_write keep
expect_same "... keeps the file byte for byte" "$WORK/tgt.odd" "$R/$LIVE_REL"

echo "# while the daemon is down nothing counts as served"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
targets_snapshot
TS[1]=4
NK_TEST_TGT_SHOW="" targets_write keep 2>"$ERR"
expect_same "a target left out is kept" "$FIX/targets.conf" "$R/$LIVE_REL"
expect_true "... and stderr says why" grep -q "tgt-admin -s failed" "$ERR"
# Without the target the daemon does not serve, every owned target of the
# live file is given again.
new_root
awk '/^<target iqn.vozizoduvivod:disk6/ { skip = 1 } !skip { print } /<\/target>/ { skip = 0 }' \
  "$FIX/targets.conf" >"$R/$LIVE_REL"
targets_snapshot
TA[0]=10.0.0.9
NK_TEST_TGT_SHOW="" targets_write keep 2>"$ERR"
expect_true "a rewrite that leaves no target out does not need the daemon" grep -q 'initiator-address 10.0.0.9' "$R/$LIVE_REL"
expect_eq "... and does not ask it" "" "$(grep "tgt-admin -s" "$ERR")"

echo "# a withdrawn target loses its block, served or not"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
# A restored backup: a target of slot 3's volume 1 that the daemon does not
# serve, and a comment of the site that reads like a withdrawal of slot 6's.
printf '%s\n' '<target iqn.vozizoduvivod:disk3.vol1.old>' $'\tbacking-store /dev/disk/by-slot/3-part1' \
  '</target>' '#nk-withdraw iqn.vozizoduvivod:disk6.vol1.abc123' >>"$R/$LIVE_REL"
targets_snapshot
helper "$TC" -c
expect_refused "withdraw of a site's target" "$TC" -w iqn.2001-04.com.example:storage.lun1
expect_ok "withdraw the stale target" "$TC" -w iqn.vozizoduvivod:disk3.vol1.old
text=$(helper "$TC" -r)
while IFS= read -r line; do
  [[ $line != *'<target'* && $line != *'</target>'* && $line != $'\t'* ]] || continue
  helper "$TC" -o "$line"
done <<<"$text"
for i in "${!TN[@]}"; do helper "$TC" -t "${TN[i]}" "${TB[i]}" "${TA[i]}"; done
expect_true "-m" helper "$TC" -m
expect_eq "drops its block" "" "$(block "$R/$LIVE_REL" iqn.vozizoduvivod:disk3.vol1.old)"
expect_eq "... keeps the target the daemon does not serve now, whatever the site's comment says" \
  "$(block "$FIX/targets.conf" iqn.vozizoduvivod:disk6.vol1.abc123)" "$(block "$R/$LIVE_REL" iqn.vozizoduvivod:disk6.vol1.abc123)"
expect_true "... and the comment" grep -q -x -F '#nk-withdraw iqn.vozizoduvivod:disk6.vol1.abc123' "$R/$LIVE_REL"

echo "# comments name targets and close none; an access change replaces every initiator-address line"
new_root
cp "$CAPTURES/etc-tgt-targets.sites" "$R/$LIVE_REL"
cp "$CAPTURES/etc-tgt-conf.d.sites" "$R/etc/tgt/conf.d/sites.conf"
NK_TEST_TGT_SHOW=$CAPTURES/tgt-admin-show-sites.stdout
targets_snapshot
expect_eq "the module reads every initiator of a target" "10.0.0.5,10.0.0.6,iqn.1994-05.com.redhat:client" "${TA[2]}"
outside_blocks "$R/$LIVE_REL" >"$WORK/tgt.sites.outside"
expect_true "an unchanged model rewrites the file" targets_write keep
expect_same "every line outside the blocks stays, comments that name targets among them" \
  "$WORK/tgt.sites.outside" <(outside_blocks "$R/$LIVE_REL")
expect_eq "both initiator-address lines stay" $'\tinitiator-address 10.0.0.5\n\tinitiator-address 10.0.0.6' \
  "$(block "$R/$LIVE_REL" iqn.vozizoduvivod:disk3.vol1.abc123 | grep initiator-address)"
expect_eq "the site's target stays as it is" "$(block "$CAPTURES/etc-tgt-targets.sites" iqn.2001-04.com.example:site.lun1)" \
  "$(block "$R/$LIVE_REL" iqn.2001-04.com.example:site.lun1)"
for acl in 10.0.0.9 10.0.0.5; do
  TA[2]=$acl
  expect_true "new access for disk3.vol1: $acl" targets_write keep
  expect_eq "... one initiator-address line, in the first one's place; the comment and the initiator name stay" \
    "$(printf '%s\n' '<target iqn.vozizoduvivod:disk3.vol1.abc123>' $'\tbacking-store /dev/disk/by-slot/3-part1' \
      $'\t# </target> of the old layout followed here' $'\tinitiator-address '"$acl" \
      $'\tinitiator-name iqn.1994-05.com.redhat:client')" \
    "$(block "$R/$LIVE_REL" iqn.vozizoduvivod:disk3.vol1.abc123 | grep -v -E '^[[:space:]]*</target>$|BurstLength')"
  expect_same "... and the lines outside the blocks stay" "$WORK/tgt.sites.outside" <(outside_blocks "$R/$LIVE_REL")
  if is_root; then
    expect_eq "... and the real tgt-admin binds only that address and the name" \
      "$(printf '%s\n' "iqn.vozizoduvivod:disk3.vol1.abc123 -I $acl" \
        'iqn.vozizoduvivod:disk3.vol1.abc123 -Q iqn.1994-05.com.redhat:client' \
        'iqn.vozizoduvivod:disk3.vol2.abc123 -I 10.0.0.7')" \
      "$(initiators "$R/$LIVE_REL" | grep iqn.vozizoduvivod:disk3)"
  else
    skip "... and the real tgt-admin binds only that address and the name (tgt-admin needs root)"
  fi
done
TA[2]="10.0.0.7,10.0.0.8"
expect_true "two initiators for disk3.vol1" targets_write keep
expect_eq "... give two initiator-address lines" $'\tinitiator-address 10.0.0.7\n\tinitiator-address 10.0.0.8' \
  "$(block "$R/$LIVE_REL" iqn.vozizoduvivod:disk3.vol1.abc123 | grep initiator-address)"
TA[3]=10.0.0.1
expect_true "new access for the indented block of disk3.vol2" targets_write keep
expect_eq "... its 'initiator-address=' line changes in place" \
  "$(printf '%s\n' $'\t<target iqn.vozizoduvivod:disk3.vol2.abc123>\t# indented' \
    $'\tbacking-store = /dev/disk/by-slot/3-part2' $'\tinitiator-address=10.0.0.1')" \
  "$(block "$R/$LIVE_REL" iqn.vozizoduvivod:disk3.vol2.abc123 | grep -v -E '^[[:space:]]*</target>$|BurstLength')"
TB[0]='/srv/site lun 1.img'
expect_true "a site's target with a blank in its backing store does not stop a rewrite" targets_write keep
expect_eq "... and its block stays as it is" "$(block "$CAPTURES/etc-tgt-targets.sites" iqn.2001-04.com.example:site.lun1)" \
  "$(block "$R/$LIVE_REL" iqn.2001-04.com.example:site.lun1)"
NK_TEST_TGT_SHOW=$SHOW

echo "# values that would change the structure or the commands are refused"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
run "$TC" -c
before=$(snapshot "$R")
expect_refused "parameter value with a line feed" "$TC" -p MaxBurstLength $'4096\n<target evil>'
expect_refused "parameter value with '<'" "$TC" -p MaxBurstLength '<<EOF'
expect_refused "parameter value ending with a backslash" "$TC" -p MaxBurstLength "4096\\"
expect_refused "parameter value with a blank" "$TC" -p MaxBurstLength '4096 x'
expect_refused "parameter name with '='" "$TC" -p 'a=b' c
expect_refused "parameter name with a blank" "$TC" -p 'a b' c
expect_refused "a tgt-admin directive as parameter" "$TC" -p include /etc/shadow
expect_refused "another directive, other case" "$TC" -p Control-Port 1
expect_refused "target name with '>'" "$TC" -t 'iqn.x>' /dev/a ALL
expect_refused "target name with a line feed" "$TC" -t $'iqn.x\n</target>' /dev/a ALL
expect_refused "target name with a shell command" "$TC" -t 'iqn.vozizoduvivod:disk3.vol1.x;reboot' /dev/a ALL
expect_refused "empty target name" "$TC" -t '' /dev/a ALL
expect_refused "backing store with a blank" "$TC" -t iqn.vozizoduvivod:disk3.vol1.x '/dev/a b' ALL
# shellcheck disable=SC2016 # the text is the point
expect_refused "ACL with a shell command" "$TC" -t iqn.vozizoduvivod:disk3.vol1.x /dev/a '10.0.0.5;touch${IFS}/tmp/x'
expect_refused "ACL with a line feed" "$TC" -t iqn.x /dev/a $'10.0.0.5\nincominguser a b'
expect_refused "-o line with a line feed" "$TC" -o $'# x\n<target evil>'
expect_refused "-o line with '<'" "$TC" -o '<target evil>'
expect_refused "-o parameter line with an unsafe value" "$TC" -o 'Wthreads=8;reboot'
expect_eq "refused values write nothing" "$before" "$(snapshot "$R")"
expect_ok "legal values" "$TC" -t iqn.vozizoduvivod:disk3.vol1.er /dev/disk/by-slot/3-part1 10.0.1.0/24
expect_ok "a legal parameter" "$TC" -p maxRecvDataSegmentLen 262144
expect_eq "... written as given" \
  "$(printf '%s\n' '<target iqn.vozizoduvivod:disk3.vol1.er>' $'\tbacking-store /dev/disk/by-slot/3-part1' $'\tinitiator-address 10.0.1.0/24' '</target>' 'maxRecvDataSegmentLen=262144')" \
  "$(cat "$R/$LIVE_REL.nk")"
expect_ok "a parameter with white space at its ends (tgt-admin reads it without)" "$TC" -p ' FirstBurstLength' $' 65536\t'
expect_eq "... is written without it" "FirstBurstLength=65536" "$(tail -n 1 "$R/$LIVE_REL.nk")"

echo "# tgt-admin checks the new file"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
echo "default-driver iser" >>"$R/$LIVE_REL"
cp "$R/$LIVE_REL" "$WORK/tgt.rejected"
targets_snapshot
TA[0]=10.0.0.9
if is_root; then
  if targets_write keep 2>"$ERR"; then
    fail "a file tgt-admin rejects is not installed"
  else
    pass "a file tgt-admin rejects is not installed"
  fi
  expect_true "... with the reason on stderr" grep -q "tgt-admin rejects.*Multiple default-driver" "$ERR"
  expect_same "... and the live file stays as it was" "$WORK/tgt.rejected" "$R/$LIVE_REL"
else
  skip "a file tgt-admin rejects is not installed (tgt-admin needs root)"
fi
PATH=$(path_without tgt-admin) targets_write keep 2>"$ERR"
expect_true "without tgt-admin the file is installed" grep -q 'initiator-address 10.0.0.9' "$R/$LIVE_REL"
expect_true "... and stderr says it was not checked" grep -q "tgt-admin is not installed: installing" "$ERR"

echo "# owner and mode"
new_root
cp "$FIX/targets.conf" "$R/$LIVE_REL"
chmod 600 "$R/$LIVE_REL"
if is_root; then chown 65534:65534 "$R/$LIVE_REL"; fi
want=$(stat -c '%u:%g %a' "$R/$LIVE_REL")
targets_snapshot
targets_write defaults
expect_eq "the new file keeps owner and mode" "$want" "$(stat -c '%u:%g %a' "$R/$LIVE_REL")"
expect_eq "no stray temporary files" "conf.d targets.conf" "$(find "$R/etc/tgt" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd' ')"

finish
