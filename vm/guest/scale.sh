#!/bin/bash
# A 24-slot recording server: 24 slot disks on virtio-scsi (slots 2 to 25,
# 12 TiB each, so that each takes 4 volumes: 96 volumes), repartitioned in
# one request; one Samba, one NFS and one iSCSI publication on the first, a
# middle and the last disk, each used by its real client; the status must
# list every disk and volume with its size. Then one refresh of the module
# (the one it makes after a minute without messages), one further Samba and
# one NFS publish are timed, with the CPU time of the nkhost process (the module and its
# host) from /proc/<pid>/stat. The figures go to figures.txt on the results
# share; vm/test.sh prints them. They are measurements, not checks.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=vm/guest/lib.sh
. "$here/lib.sh"
# shellcheck source=vm/guest/clients.sh
. "$here/clients.sh"
first=2
last=25
count=4
figures=$NKVM_RESULTS/figures.txt
# Every program run is logged (level 0), to a file on the VM's own disk, so
# that the timings do not carry the results share's cost of each log line.
NK_LOG_LEVEL=0
NK_LOG=$NKVM_STATE/module.log
: >"$NK_LOG"
: >"$figures"
trap 'cp "$NK_LOG" "$NKVM_RESULTS/module.log"' EXIT

figure() {
  echo "figure: $*"
  printf '%s\n' "$*" >>"$figures"
}

# GiB as the module rounds them: to the nearest, a half rounding up.
gib() { echo $((($1 + (1 << 29)) >> 30)); }
device_bytes() { echo $(($(cat "/sys/class/block/${1#/dev/}/size") * 512)); }

# CPU time (ms) of a process: user and system time, its finished threads
# included.
cpu_ms() {
  local fields
  read -r -a fields <"/proc/$1/stat"
  # Fields 14 and 15 (utime, stime) counted from 1; the command name in
  # parentheses holds no blank here (nkhost).
  echo $(((fields[13] + fields[14]) * 1000 / $(getconf CLK_TCK)))
}

# Milliseconds since the epoch of a module log line's time stamp.
line_ms() {
  local stamp
  stamp=$(cut -d' ' -f1,2 <<<"$1")
  echo $(($(date -d "$stamp" +%s%N) / 1000000))
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

prepare_workdir
section "24 slot disks"
slots=$(seq -s ' ' "$first" "$last")
expect_eq "the slot links of the 24 disks" "$slots" \
  "$(find /dev/disk/by-slot -mindepth 1 -regex '.*/[0-9]+' -printf '%f\n' | grep -vx 1 | sort -n | xargs)"
nk_serve_start
xml=$(serve_status_xml)
expect_match "status: slot $last may take $count volumes" "MaxVolumes=\"$count\"" "$(status_disk "$xml" "$last")"

section "every disk split into $count volumes (one request)"
request="<?xml version=\"1.0\"?><Zorv Delta=\"1\"><NetworkStorage ID=\"4456448\">"
for slot in $slots; do
  request+="<Disk ID=\"$slot\" Volumes=\"$count\"/>"
done
request+="</NetworkStorage></Zorv>"
started=$(now_ms)
nk_serve "repartition of the 24 disks" "$request"
figure "repartition of 24 disks into $count volumes, one request: $(($(now_ms) - started)) ms wall"
udevadm settle
expect_eq "every slot has its $count partition links" $((24 * count)) \
  "$(find /dev/disk/by-slot -mindepth 1 -regex '.*/[0-9]+-part[0-9]+' -printf '%f\n' | grep -cv '^1-')"

section "the status lists every disk and volume with its size"
xml=$(serve_status_xml)
expect_eq "status: 24 disks" 24 "$(xml_elements "$xml" Disk | wc -l)"
expect_eq "status: $((24 * count)) volumes" $((24 * count)) "$(xml_elements "$xml" Volume | wc -l)"
expected_disks='' seen_disks='' expected_volumes='' seen_volumes=''
for slot in $slots; do
  device=$(slot_device "$slot")
  expected_disks+="$slot $device $(gib "$(device_bytes "$device")") $count;"
  disk=$(status_disk "$xml" "$slot")
  seen_disks+="$slot $(xml_attr "$disk" Name) $(xml_attr "$disk" Size) $(xml_attr "$disk" Volumes);"
  for ((volume = 1; volume <= count; volume++)); do
    part=$(slot_device "$slot-part$volume")
    expected_volumes+="$slot.$volume $part $(gib "$(device_bytes "$part")");"
    element=$(status_volume "$xml" "$slot" "$volume")
    seen_volumes+="$slot.$volume $(xml_attr "$element" Name) $(xml_attr "$element" SizeGB);"
  done
done
expect_eq "status: every disk's device, size (GiB) and volume count" "${expected_disks//;/$'\n'}" \
  "${seen_disks//;/$'\n'}"
expect_eq "status: every volume's device and size (GiB)" "${expected_volumes//;/$'\n'}" \
  "${seen_volumes//;/$'\n'}"

middle=$(((first + last) / 2))
section "Samba on $first.1, NFS on $middle.2, iSCSI on $last.$count"
nk_serve "publish $first 1 samba" "publish $first 1 samba"
head -c 300000 /dev/urandom >"$NKVM_STATE/recording.bin"
smb_roundtrip "$first.1" "disk$first.1" "$NKVM_STATE/recording.bin"
nk_serve "publish $middle 2 nfs" "publish $middle 2 nfs --address 127.0.0.1"
nfs_roundtrip "$middle.2" "$middle" 2
nk_serve "publish $last $count iscsi" "publish $last $count iscsi --address 127.0.0.1"
iscsi_use "$last.$count" "$(target_name "$last" "$count")"
lun_on_device "$last.$count: the pattern is on its partition" "$(slot_device "$last-part$count")"
xml=$(serve_status_xml)
expect_match "status: $first.1 is Samba" 'Type="1"' "$(status_volume "$xml" "$first" 1)"
expect_match "status: $middle.2 is NFS" 'Type="4"' "$(status_volume "$xml" "$middle" 2)"
expect_match "status: $last.$count is iSCSI" 'Type="2"' "$(status_volume "$xml" "$last" "$count")"

section "one refresh timed (the module's own after a minute without messages)"
# The log's line count once no line has come for 3 s.
log_quiet() {
  local mark now
  mark=$(log_mark)
  while sleep 3; do
    now=$(log_mark)
    ((now == mark)) && break
    mark=$now
  done
  echo "$mark"
}
mark=$(log_quiet)
log_grew() { (($(log_mark) > mark)); }
cpu_before=$(cpu_ms "$NK_SERVE_PID")
if wait_for 90 log_grew; then
  # The refresh is over once the log has been quiet for 3 s.
  log_quiet >/dev/null
  cpu_after=$(cpu_ms "$NK_SERVE_PID")
  lines=$(tail -n +"$((mark + 1))" "$NK_LOG")
  programs=$(grep -c " nkhost run '" <<<"$lines")
  first_line=$(head -n 1 <<<"$lines")
  last_line=$(tail -n 1 <<<"$lines")
  wall=$(($(line_ms "$last_line") - $(line_ms "$first_line")))
  figure "refresh with 24 disks and $((24 * count)) volumes: ${wall} ms wall, $programs programs," \
    "$((cpu_after - cpu_before)) ms CPU of nkhost (module and host; $((1000 / $(getconf CLK_TCK))) ms ticks)"
  pass "the module refreshes by itself within 90 s"
else
  fail "the module refreshes by itself within 90 s" "saw no log line for 90 s"
fi

section "one further Samba publish and one NFS publish timed"
# timed_publish WHAT COMMAND: runs the publish and prints its figure: nkhost's
# wall time (its 2 s quiet period included) and the module's own span, from
# its first to its last log line of the request.
timed_publish() {
  local what=$1 command=$2 mark started elapsed cpu_before cpu_after lines programs span
  cpu_before=$(cpu_ms "$NK_SERVE_PID")
  mark=$(log_mark)
  started=$(now_ms)
  nk_serve "$command" "$command"
  elapsed=$(($(now_ms) - started))
  cpu_after=$(cpu_ms "$NK_SERVE_PID")
  # The module's and nkhost's lines, each with its time stamp (not the
  # command line that nk_serve wrote before them).
  lines=$(tail -n +"$((mark + 1))" "$NK_LOG" | grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} ')
  programs=$(grep -c " nkhost run '" <<<"$lines")
  span=$(($(line_ms "$(tail -n 1 <<<"$lines")") - $(line_ms "$(head -n 1 <<<"$lines")")))
  figure "$what: ${span} ms from the module's first to its last line, $elapsed ms wall" \
    "(nkhost's 2 s quiet period included), $programs programs, $((cpu_after - cpu_before)) ms CPU of nkhost"
}
timed_publish "publish of 7.1 as Samba" "publish 7 1 samba"
smb_roundtrip "7.1" disk7.1 "$NKVM_STATE/recording.bin"
timed_publish "publish of 7.2 as NFS" "publish 7 2 nfs --address 127.0.0.1"
nfs_roundtrip "7.2" 7 2
nk_serve_stop
tally
