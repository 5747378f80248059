#!/bin/bash
# Tests of the one-line calls of the Samba, fstab, exports and targets
# scripts, whose POSIX sh front ends write plain calls themselves and hand
# every other call to their bash part (NAME-full.sh): each call writes the
# same line either way and every refusal is still refused, run by dash or as
# the host runs it; plain calls need nothing but the shell, other calls find
# the bash part however the script is called.

# shellcheck source=testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

SMB=nksmb.sh
FS=networkstorage_nkfstab.sh
EX=nkexports.sh
TC=targetsconfigurator.sh

# The temporary file each script appends to, and the call that starts it.
declare -A NK=([$SMB]=etc/samba/smb.conf.nk [$FS]=etc/fstab.nk [$EX]=etc/exports.nk
  [$TC]=etc/tgt/targets.conf.nk)
declare -A CREATE=([$SMB]=create [$FS]=create [$EX]=create [$TC]=-c)

# The live targets configuration: -o takes its own lines as they are.
LIVE_TARGETS='# a site comment
#<target iqn.2001-04.com.example:old>
MaxBurstLength=262144
x=<
'

# start SCRIPT ARGS...: runs SCRIPT the way START names: by dash, or as the
# host runs it (by the shell its first line names); stdout in $OUT, stderr
# in $ERR.
start() {
  local s=$1
  shift
  case $START in
  dash) dash "$SCRIPTS/$s" "$@" >"$OUT" 2>"$ERR" ;;
  host) run "$s" "$@" ;;
  esac
}

# fresh SCRIPT: a new root with the script's temporary file started.
fresh() {
  new_root
  printf '%s' "$LIVE_TARGETS" >"$R/etc/tgt/targets.conf"
  helper "$1" "${CREATE[$1]}" || fail "$1 ${CREATE[$1]} on a new root"
}

# written NAME LINES SCRIPT ARGS...: the call succeeds, says nothing and
# appends LINES (each followed by a line feed) to the temporary file.
written() {
  local name="$START: $1" want=$2 s=$3 rc=0
  shift 3
  fresh "$s"
  start "$s" "$@" || rc=$?
  if ((rc != 0)); then
    fail "$name" "exit $rc: $(head -c 300 "$ERR")"
  elif [[ -s $OUT || -s $ERR ]]; then
    fail "$name" "output: $(head -c 300 "$OUT" "$ERR")"
  else
    expect_eq "$name" "$want" "$(
      cat "$R/${NK[$s]}"
      printf x
    )"
  fi
}

# refused NAME SCRIPT ARGS...: the call fails with a message and writes
# nothing.
refused() {
  local name="$START: $1" s=$2 before rc=0
  shift 2
  fresh "$s"
  before=$(snapshot "$R")
  start "$s" "$@" || rc=$?
  if ((rc == 0)); then
    fail "$name" "exit 0, expected a refusal"
  elif [[ ! -s $ERR ]]; then
    fail "$name" "exit $rc without a message on stderr"
  elif [[ $before != "$(snapshot "$R")" ]]; then
    fail "$name" "a refused call changed the root"
  else
    pass "$name"
  fi
}

# The cases: plain calls, calls handed to the bash part that it writes, and
# refusals. The lines written end with an "x" after their last line feed
# (written reads them so, that the line feeds count).
cases() {
  echo "# $START: nksmb.sh"
  written "a plain setting" $'\tpath = /mnt/zorv/3.1\nx' $SMB addentry path /mnt/zorv/3.1
  written "a plain setting with blanks in its name" $'\tvalid users = admin\nx' $SMB addentry "valid users" admin
  written "a value with backslashes inside" $'\tpasswd chat = *Enter\\snew\\s*\\spassword:* %n\\n\nx' \
    $SMB addentry "passwd chat" '*Enter\snew\s*\spassword:* %n\n'
  written "an empty value" $'\tcomment = \nx' $SMB addentry comment ""
  written "a key with a tab" $'\ta\tb = x\nx' $SMB addentry $'a\tb' x
  written "a key with blanks around it" $'\t path  = x\nx' $SMB addentry " path " x
  written "a value ending with a blank" $'\tcomment = x \nx' $SMB addentry comment "x "
  written "a value with '=' and ';'" $'\tpasswd chat = a=b ; c\\n\nx' $SMB addentry "passwd chat" 'a=b ; c\n'
  written "a plain comment" $'# a comment\nx' $SMB addcomment "# a comment"
  written "a ';' comment" $';\twins server = w.x.y.z\nx' $SMB addcomment $';\twins server = w.x.y.z'
  written "an indented comment" $'   # indented\nx' $SMB addcomment "   # indented"
  written "a plain section" $'[disk3.1]\nx' $SMB addsection disk3.1
  written "a section name with a blank" $'[a b]\nx' $SMB addsection "a b"
  written "a section name starting with a blank" $'[ homes]\nx' $SMB addsection " homes"
  written "a section name starting with '-'" $'[-x]\nx' $SMB addsection -x
  refused "a key with a line feed" $SMB addentry $'path\n[evil]' x
  refused "a key with a carriage return" $SMB addentry $'path\r' x
  refused "a value with a line feed" $SMB addentry path $'/mnt/zorv/3.1\n[evil]'
  refused "a value with a carriage return" $SMB addentry path $'/mnt/zorv/3.1\r'
  refused "a key with '='" $SMB addentry 'path = /etc; x' y
  refused "a key that opens a section" $SMB addentry '[evil]' x
  refused "a key that makes a comment" $SMB addentry '# path' x
  refused "a key that makes a ';' comment" $SMB addentry ' ; path' x
  refused "an empty key" $SMB addentry "" x
  refused "a blank key" $SMB addentry " " x
  refused "a key ending with a backslash" $SMB addentry "path\\" x
  refused "a value ending with a backslash" $SMB addentry comment "x \\"
  refused "a value ending with a backslash and a blank" $SMB addentry comment 'x\ '
  refused "a comment with a line feed" $SMB addcomment $'# a\n[evil]'
  refused "a comment with a carriage return" $SMB addcomment $'# a\r'
  refused "a comment that is no comment" $SMB addcomment '[evil]'
  refused "a section name with a line feed" $SMB addsection $'disk3.1]\n[evil'
  refused "a section name with ']'" $SMB addsection 'a]b'
  refused "a section name with '['" $SMB addsection 'a[b'
  refused "a blank section name" $SMB addsection ' '
  refused "an empty section name" $SMB addsection ''
  refused "addentry with one argument" $SMB addentry path
  refused "addsection with two arguments" $SMB addsection a b
  refused "create with an argument" $SMB create x

  echo "# $START: networkstorage_nkfstab.sh"
  local line=(LABEL=/mnt/zorv/3.1 /mnt/zorv/3.1 ext4 "relatime,errors=remount-ro,nofail" 0 0) k b
  written "a plain entry" "${line[*]}"$'\nx' $FS addentry /etc/fstab.nk "${line[@]}"
  written "an entry with other numbers" $'UUID=5e1c / ext4 errors=remount-ro 12 1\nx' \
    $FS addentry /etc/fstab.nk UUID=5e1c / ext4 errors=remount-ro 12 1
  written "a blank and a backslash, escaped" $'/dev/sdc1 /mnt/zorv/with\\040space ext4 a\\134b 0 0\nx' \
    $FS addentry /etc/fstab.nk /dev/sdc1 '/mnt/zorv/with space' ext4 'a\b' 0 0
  written "a tab, escaped" $'/dev/sdc1 /mnt/zorv/a\\011b ext4 defaults 0 0\nx' \
    $FS addentry /etc/fstab.nk /dev/sdc1 $'/mnt/zorv/a\tb' ext4 defaults 0 0
  for k in 0 1 2 3 4 5; do
    b=("${line[@]}")
    b[k]+=$'\n/dev/evil / ext4 defaults 0 0'
    refused "field $((k + 1)) with a line feed" $FS addentry /etc/fstab.nk "${b[@]}"
    b=("${line[@]}")
    b[k]+=$'\r'
    refused "field $((k + 1)) with a carriage return" $FS addentry /etc/fstab.nk "${b[@]}"
    b=("${line[@]}")
    b[k]=""
    refused "empty field $((k + 1))" $FS addentry /etc/fstab.nk "${b[@]}"
  done
  refused "a device that makes a comment" $FS addentry /etc/fstab.nk "#LABEL=x" /mnt/zorv/3.1 ext4 relatime 0 0
  refused "a dump that is no number" $FS addentry /etc/fstab.nk /dev/x /mnt/zorv/3.1 ext4 relatime x 0
  refused "a pass that is no number" $FS addentry /etc/fstab.nk /dev/x /mnt/zorv/3.1 ext4 relatime 0 -1
  refused "another control character" $FS addentry /etc/fstab.nk /dev/x /mnt/zorv/3.1 ext4 $'relatime\vnofail' 0 0
  refused "another file" $FS addentry /etc/fstab /dev/x /mnt/zorv/3.1 ext4 relatime 0 0
  refused "addentry with six fields" $FS addentry /etc/fstab.nk /dev/x /mnt/zorv/3.1 ext4 relatime 0

  echo "# $START: nkexports.sh"
  written "a plain export" $'/nfs3.1 10.0.0.1(rw,no_subtree_check) \nx' $EX addentry "/nfs3.1 10.0.0.1(rw,no_subtree_check) "
  written "a plain export with several clients" $'/nfs3.1 *(ro) 10.0.0.0/8(rw,sync) @cameras(rw)\nx' \
    $EX addentry "/nfs3.1 *(ro) 10.0.0.0/8(rw,sync) @cameras(rw)"
  written "a tab between the words" $'/nfs3.1\t10.0.0.1(rw)\nx' $EX addentry $'/nfs3.1\t10.0.0.1(rw)'
  written "a bracketed host" $'/nfs3.1 [::1](rw)\nx' $EX addentry "/nfs3.1 [::1](rw)"
  written "a blank before the path" $'  /nfs3.1 a(rw)\nx' $EX addentry "  /nfs3.1 a(rw)"
  written "empty options" $'/nfs3.1 a()\nx' $EX addentry "/nfs3.1 a()"
  refused "a line feed" $EX addentry $'/nfs3.1 10.0.0.5(rw) \n/ *(rw,no_root_squash) '
  refused "a carriage return" $EX addentry $'/nfs3.1 10.0.0.5(rw)\r'
  refused "a comment sign" $EX addentry "/nfs3.1 10.0.0.5(rw) #"
  refused "a host with a blank" $EX addentry "/nfs3.1 evil 10.0.0.5(rw) "
  refused "a host with '('" $EX addentry "/nfs3.1 a(b(rw) "
  refused "options with ')'" $EX addentry "/nfs3.1 10.0.0.5(rw)x) "
  refused "a client without a host" $EX addentry "/nfs3.1 (rw)"
  refused "a relative path" $EX addentry "nfs3.1 10.0.0.5(rw) "
  refused "no client" $EX addentry "/nfs3.1 "
  refused "an empty line" $EX addentry ""
  refused "addentry with two arguments" $EX addentry /nfs3.1 "a(rw)"

  echo "# $START: targetsconfigurator.sh"
  local t=iqn.vozizoduvivod:disk3.vol1.abc
  written "a plain parameter" $'MaxRecvDataSegmentLength=262144\nx' $TC -p MaxRecvDataSegmentLength 262144
  written "a parameter that starts like a directive" $'InitialR2T=No\nx' $TC -p InitialR2T No
  written "an empty value" $'Wthreads=\nx' $TC -p Wthreads ""
  written "a plain target" "<target $t>"$'\n\tbacking-store /dev/disk/by-slot/3-part1\n</target>\nx' \
    $TC -t "$t" /dev/disk/by-slot/3-part1 ALL
  written "a plain target with one initiator" \
    "<target $t>"$'\n\tbacking-store /dev/disk/by-slot/3-part1\n\tinitiator-address iqn.1993-08.org.debian:01:abc\n</target>\nx' \
    $TC -t "$t" /dev/disk/by-slot/3-part1 iqn.1993-08.org.debian:01:abc
  written "a target without a backing store path" "<target $t>"$'\n</target>\nx' $TC -t "$t" None ""
  written "a target with two initiators" \
    "<target $t>"$'\n\tbacking-store /dev/a\n\tinitiator-address 10.0.0.5\n\tinitiator-address 10.0.0.6\n</target>\nx' \
    $TC -t "$t" /dev/a 10.0.0.5,,10.0.0.6,
  written "a site's target with a blank in its backing store" \
    $'<target iqn.2001-04.com.example:site>\n\tbacking-store /dev/a b\n</target>\nx' \
    $TC -t iqn.2001-04.com.example:site "/dev/a b" ALL
  written "a plain line" $'default-driver iscsi\nx' $TC -o "default-driver iscsi"
  written "a plain parameter line" $'MaxBurstLength=4096\nx' $TC -o MaxBurstLength=4096
  written "an include line" $'include /etc/tgt/conf.d/*.conf\nx' $TC -o "include /etc/tgt/conf.d/*.conf"
  written "an empty line" $'\nx' $TC -o ""
  written "a parameter line with blanks" $'MaxBurstLength = 4096\nx' $TC -o "MaxBurstLength = 4096"
  written "a comment of the live file naming a target" $'#<target iqn.2001-04.com.example:old>\nx' \
    $TC -o "#<target iqn.2001-04.com.example:old>"
  written "a line of the live file with '<'" $'x=<\nx' $TC -o "x=<"
  refused "a parameter value with a line feed" $TC -p MaxBurstLength $'4096\n<target evil>'
  refused "a parameter value with '<'" $TC -p MaxBurstLength '<<EOF'
  refused "a parameter value ending with a backslash" $TC -p MaxBurstLength "4096\\"
  refused "a parameter value with a blank" $TC -p MaxBurstLength '4096 x'
  refused "a parameter name with '='" $TC -p 'a=b' c
  refused "a parameter name with a blank" $TC -p 'a b' c
  refused "an empty parameter name" $TC -p '' c
  for k in include target default-driver ignore-errors Control-Port iSNSServerIP isns \
    IncomingDiscoveryUser OUTGOINGDISCOVERYUSER; do
    refused "the directive $k as a parameter" $TC -p "$k" x
  done
  refused "a target name with '>'" $TC -t 'iqn.x>' /dev/a ALL
  refused "a target name with a line feed" $TC -t $'iqn.x\n</target>' /dev/a ALL
  refused "a target name with a shell command" $TC -t "$t;reboot" /dev/a ALL
  refused "an empty target name" $TC -t '' /dev/a ALL
  refused "a backing store with a blank" $TC -t "$t" '/dev/a b' ALL
  # shellcheck disable=SC2016 # the text is the point
  refused "an ACL with a shell command" $TC -t "$t" /dev/a '10.0.0.5;touch${IFS}/tmp/x'
  refused "an ACL with a line feed" $TC -t iqn.x /dev/a $'10.0.0.5\nincominguser a b'
  refused "a line with a line feed" $TC -o $'# x\n<target evil>'
  refused "a line with '<'" $TC -o '<target evil>'
  refused "a parameter line with an unsafe value" $TC -o 'Wthreads=8;reboot'
  refused "a parameter line with an unsafe key" $TC -o 'a:b=1'
  refused "-p with one argument" $TC -p Wthreads
  refused "-t with two arguments" $TC -t "$t" /dev/a
}

for START in dash host; do
  cases
  echo "# $START: the temporary file must be there, but for create"
  for s in $SMB $FS $EX $TC; do
    new_root
    rm -f "$R/${NK[$s]}"
    before=$(snapshot "$R")
    case $s in
    "$SMB") start "$s" addentry path /mnt/zorv/3.1 ;;
    "$FS") start "$s" addentry /etc/fstab.nk /dev/x /mnt/zorv/3.1 ext4 relatime 0 0 ;;
    "$EX") start "$s" addentry "/nfs3.1 a(rw)" ;;
    "$TC") start "$s" -p Wthreads 8 ;;
    esac
    rc=$?
    expect_true "$START: $s: a plain call before the temporary file is refused" test "$rc" -ne 0 -a -s "$ERR"
    expect_eq "$START: $s: ... and writes nothing" "$before" "$(snapshot "$R")"
    start "$s" "${CREATE[$s]}"
    expect_eq "$START: $s: ${CREATE[$s]} starts it empty" "0 0" "$? $(stat -c %s "$R/${NK[$s]}")"
    rm -r "${R:?}/${NK[$s]%/*}"
    start "$s" "${CREATE[$s]}"
    rc=$?
    expect_true "$START: $s: ${CREATE[$s]} without the directory is refused" test "$rc" -ne 0 -a -s "$ERR"
    NK_SYSTEM_ROOT=relative/root start "$s" "${CREATE[$s]}"
    rc=$?
    expect_true "$START: $s: a relative root is refused" test "$rc" -ne 0 -a -s "$ERR"
  done
done

echo "# plain calls need nothing but the shell"
ALONE=$WORK/front-ends-alone
mkdir -p "$ALONE"
for s in $SMB $FS $EX $TC; do cp "$SCRIPTS/$s" "$ALONE/"; done
# alone SCRIPT ARGS...: the front end without its bash part, and no PATH.
alone() {
  local s=$1
  shift
  PATH=/nonexistent "$ALONE/$s" "$@"
}
new_root
for s in $SMB $FS $EX $TC; do
  alone "$s" "${CREATE[$s]}" || fail "$s ${CREATE[$s]} without a program"
done
alone $SMB addentry path /mnt/zorv/3.1 && alone $SMB addcomment "# x" && alone $SMB addsection disk3.1
expect_eq "nksmb.sh: plain calls without bash or a program" $'\tpath = /mnt/zorv/3.1\n# x\n[disk3.1]' "$(cat "$R/${NK[$SMB]}")"
alone $FS addentry /etc/fstab.nk /dev/x /mnt/zorv/3.1 ext4 relatime 0 0
expect_eq "networkstorage_nkfstab.sh: a plain call without bash or a program" "/dev/x /mnt/zorv/3.1 ext4 relatime 0 0" "$(cat "$R/${NK[$FS]}")"
alone $EX addentry "/nfs3.1 a(rw)"
expect_eq "nkexports.sh: a plain call without bash or a program" "/nfs3.1 a(rw)" "$(cat "$R/${NK[$EX]}")"
alone $TC -p Wthreads 8 && alone $TC -o "default-driver iscsi" && alone $TC -t iqn.vozizoduvivod:disk3.vol1.abc /dev/a ALL
expect_eq "targetsconfigurator.sh: plain calls without bash or a program" \
  $'Wthreads=8\ndefault-driver iscsi\n<target iqn.vozizoduvivod:disk3.vol1.abc>\n\tbacking-store /dev/a\n</target>' \
  "$(cat "$R/${NK[$TC]}")"
if alone $SMB addentry path $'a\tb' 2>/dev/null; then
  fail "a call that is not plain needs the bash part"
else
  pass "a call that is not plain needs the bash part"
fi

echo "# the bash part is found however the script is called"
new_root
cp "$FIX/smb.conf" "$R/etc/samba/smb.conf"
mkdir -p "$WORK/caller/bin"
ln -sfn "$SCRIPTS" "$WORK/caller/scripts"
for s in $SMB $FS $EX $TC; do ln -sf "$SCRIPTS/$s" "$WORK/caller/bin/$s"; done
# linked SCRIPT ARGS...: the script through a link to it in another directory.
linked() {
  local s=$1
  shift
  "$WORK/caller/bin/$s" "$@"
}
# in_workdir SCRIPT ARGS...: the script as the module names it, from a
# directory whose scripts/ links to the scripts' directory.
in_workdir() {
  local s=$1
  shift
  (cd "$WORK/caller" && "scripts/$s" "$@")
}
# by_name SHELL SCRIPT ARGS...: the script by its bare name in its directory.
by_name() {
  local shell=$1 s=$2
  shift 2
  (cd "$SCRIPTS" && "$shell" "$s" "$@")
}
want=$(helper nksmb-full.sh readconfig)
expect_eq "through a link to the scripts' directory" "$want" "$(in_workdir $SMB readconfig)"
expect_eq "through a link to the script" "$want" "$(linked $SMB readconfig)"
expect_eq "by its bare name in its directory, run by dash" "$want" "$(by_name dash $SMB readconfig)"
expect_eq "by its bare name in its directory, run by bash" "$want" "$(by_name bash $SMB readconfig)"
helper $FS create && linked $FS addentry /etc/fstab.nk /dev/x '/mnt/zorv/a b' ext4 relatime 0 0
expect_eq "a call that is not plain, through a link to the script" '/dev/x /mnt/zorv/a\040b ext4 relatime 0 0' \
  "$(cat "$R/etc/fstab.nk")"

echo "# the readings of smb.conf read the same through the front end and the bash part"
for f in "$FIX"/smb.conf "$LIB_DIR"/../fixtures/debian12-tools/smb.conf*; do
  [[ -f $f ]] || continue
  new_root
  cp "$f" "$R/etc/samba/smb.conf"
  for op in readconfig readcomments; do
    want=$(helper nksmb-full.sh "$op")
    expect_eq "${f##*/}: $op, run by dash" "$want" "$(dash "$SCRIPTS/$SMB" "$op")"
    expect_eq "${f##*/}: $op, as the host runs it" "$want" "$(helper $SMB "$op")"
  done
done
new_root
rm -f "$R/etc/samba/smb.conf"
expect_eq "a missing smb.conf reads as empty through the front end" "0:" "$(helper $SMB readconfig; echo "$?:")"
if NK_SYSTEM_ROOT=$R/missing run $SMB readconfig; then
  fail "a root that is no directory is refused by the reading"
else
  expect_true "a root that is no directory is refused by the reading" test -s "$ERR"
fi

echo "# the reading of the targets configuration reads the same through the front end and the bash part"
new_root
for text in "$LIVE_TARGETS" $'no last line feed\r\n\n<target x>' "" $'\n\n'; do
  printf '%s' "$text" >"$R/etc/tgt/targets.conf"
  want=$(helper targetsconfigurator-full.sh -r; echo "rc $?")
  name=$(printf '%q' "${text:0:20}")
  expect_eq "$name: -r, run by dash" "$want" "$(dash "$SCRIPTS/$TC" -r; echo "rc $?")"
  expect_eq "$name: -r, as the host runs it" "$want" "$(helper $TC -r; echo "rc $?")"
done
rm "$R/etc/tgt/targets.conf"
expect_eq "a missing targets configuration reads as empty through the front end" "rc 0" "$(helper $TC -r; echo "rc $?")"

echo "# the reading of fstab reads the same through the front end and the bash part"
# Entries and lines that are none: fields to escape or not, four to seven
# fields, dump and pass that are no number, control characters, a comment.
FSTAB_LINES=$'LABEL=/mnt/zorv/3.2 /mnt/zorv/3.2/ ext4 defaults 0 0\n\t/dev/a\t/nfs3.2\tnone\tbind\n'
FSTAB_LINES+=$'/dev/b /mnt/zorv/a\\040b ext4 defaults\n/dev/c /mnt/zorv/4.1 ext4 defaults 0 0 0\n'
FSTAB_LINES+=$'/dev/d /mnt/zorv/4.2 ext4 defaults x 0\n/dev/e /mnt/zorv/4.3 ext4 a\\012b 0 0\n'
FSTAB_LINES+=$'/dev/f /mnt/zorv/4.4 ext4 defaults 0 0\r\n#/dev/g /mnt/zorv/4.5 ext4 defaults 0 0\n'
FSTAB_LINES+=$'/dev/h /mnt/zorv/4.6 ext4\n/dev/i /nfs4.6 ext4 defaults 0'
new_root
{
  cat "$FIX/fstab"
  printf '%s' "$FSTAB_LINES"
} >"$R/etc/fstab"
{
  cat "$FIX/proc-mounts"
  printf '%s\n' "/dev/a /mnt/zorv/3.2 ext4 rw 0 0" "/dev/a /nfs3.2 ext4 rw 0 0" "/dev/i /nfs4.6 ext4 rw 0 0"
} >"$R/proc/mounts"
want=$(helper networkstorage_nkfstab-full.sh read)
known=$(cat "$R/run/networkstorage/fstab.known")
expect_eq "the entries, run by dash" "$want" "$(dash "$SCRIPTS/$FS" read)"
expect_eq "the entries, as the host runs it" "$want" "$(helper $FS read)"
expect_eq "... and the list of what the module saw stays" "$known" "$(cat "$R/run/networkstorage/fstab.known")"
printf '%s\n' "/dev/b /mnt/zorv/a\040b ext4 rw 0 0" >>"$R/proc/mounts"
expect_eq "after a mount, the entries through the front end" "$want" "$(helper $FS read)"
gained=$'/mnt/zorv/3.1\n/nfs3.1\n/nfs3.2\n/mnt/zorv/a\\040b\n/nfs4.6'
expect_eq "... and the list gains the mount point" "$gained" "$(cat "$R/run/networkstorage/fstab.known")"
rm "$R/run/networkstorage/fstab.known"
expect_eq "without a list, the entries through the front end" "$want" "$(helper $FS read)"
expect_eq "... and the list is written anew" "$gained" "$(cat "$R/run/networkstorage/fstab.known")"
rm "$R/proc/mounts"
helper $FS read >"$OUT" 2>"$ERR"
expect_eq "without a mount table, the entries through the front end" "$want" "$(cat "$OUT")"
expect_true "... the bash part says it cannot read the table" grep -q "cannot read the mount table" "$ERR"
expect_eq "... and no line counts as seen" "" "$(cat "$R/run/networkstorage/fstab.known")"

echo "# a plain call whose write fails ends with exit code 1"
if is_root && unshare --mount true 2>/dev/null; then
  new_root
  for s in $SMB $FS $EX $TC; do helper "$s" "${CREATE[$s]}"; done
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private bash -c '
    for d in etc etc/samba etc/tgt; do mount --bind "$1/$d" "$1/$d" && mount -o remount,bind,ro "$1/$d" || exit 90; done
    "$2/nksmb.sh" addentry path /mnt/zorv/3.1 2>"$3/e1"; echo "$?" >"$3/rc1"
    "$2/networkstorage_nkfstab.sh" addentry /etc/fstab.nk /dev/x /mnt/zorv/3.1 ext4 relatime 0 0 2>"$3/e2"; echo "$?" >"$3/rc2"
    "$2/nkexports.sh" addentry "/nfs3.1 a(rw)" 2>"$3/e3"; echo "$?" >"$3/rc3"
    "$2/targetsconfigurator.sh" -p Wthreads 8 2>"$3/e4"; echo "$?" >"$3/rc4"' _ "$R" "$SCRIPTS" "$WORK"
  for i in 1 2 3 4; do
    expect_eq "write $i: exit code 1" 1 "$(cat "$WORK/rc$i" 2>/dev/null)"
    expect_true "write $i: ... with the reason on stderr" grep -q 'cannot write' "$WORK/e$i"
  done
  expect_eq "... and nothing is written" "0 0 0 0" \
    "$(stat -c %s "$R/${NK[$SMB]}" "$R/${NK[$FS]}" "$R/${NK[$EX]}" "$R/${NK[$TC]}" | paste -sd' ')"
else
  skip "a plain call whose write fails (needs root and a mount namespace)"
fi

finish
