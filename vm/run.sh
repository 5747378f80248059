#!/usr/bin/env bash
# Boots the virtual storage server and runs one command inside it.
#
#   vm/run.sh [OPTIONS] [--] COMMAND [ARGUMENTS...]
#
# COMMAND runs as root inside the VM once systemd is up, in /mnt/project (this
# project tree, shared read-only over 9p); /mnt/results is the run's results
# directory, shared writable. Its exit status (0-127) is the status of this
# script: the VM hands it to qemu through the isa-debug-exit device, and qemu
# exits with 2 x status + 1. A command that exits with 100 reboots the VM and
# runs again (NKVM_BOOT counts the boots); see vm/guest/lib.sh for the
# helpers the guest side uses.
#
# The root disk (slot 1) is the cached image, opened with snapshot=on, so no
# run changes it (--root overlay: a qcow2 overlay in the run directory takes
# the writes instead, and every boot of the run sees them); the data disks are
# new, empty qcow2 files for each run (--reuse-disks keeps those of an earlier
# run in the same run directory).
#
# While the VM runs, qemu's QMP socket is qmp.sock in the run directory, and
# the runner carries out the requests the guest leaves in runner.request on
# the results share (one line; the answer goes to runner.reply):
#   pull SLOT            pull the disk out of the slot (device_del)
#   plug SLOT BUS SIZE   put a new, empty disk of SIZE into the empty slot
#   replug SLOT          put the disk last pulled out of SLOT back into it
#   cut FILE DELAY REGEX power cut: DELAY seconds (decimals allowed) after a
#                        new line of FILE (module.log or job.log of the
#                        results share, or console) matches REGEX (extended),
#                        qemu is killed with SIGKILL and the VM boots again on
#                        the same disks; needs --root overlay. The line goes
#                        to runner.cut on the results share
#   uncut                cancel a cut that has not happened
#   query                the block devices (QMP query-block), on one line
#
# Options:
#   --disks LIST      data disks as SLOT:BUS:SIZE,... with BUS virtio or scsi
#                     (default 3:scsi:7T,4:virtio:4G,5:scsi:2G); each disk's
#                     serial is slot<SLOT>; SLOT may be a range FIRST-LAST
#   --root MODE       snapshot (default) or overlay (see above)
#   --cache MODE      unsafe (default: flushes are ignored) or writeback (the
#                     guest's flushes reach the disk files, as on a disk with
#                     a volatile write cache: what is in qemu's caches at a
#                     power cut is lost)
#   --reuse-disks     take the data disks already in the run directory
#   --accel A         auto (default: KVM when it boots a kernel, else TCG),
#                     kvm or tcg
#   --memory MB       guest memory (default 2048)
#   --cpus N          guest CPUs (default 2)
#   --timeout SEC     stop the VM after SEC seconds, all boots together
#                     (default 1200; 0: never)
#   --results DIR     results directory (default: a new one under the run
#                     directory, printed at the end)
#   --run-dir DIR     where the data disks and logs go (default: mktemp -d)
#   --image-dir DIR   an image made by vm/build-image.sh (default: build or
#                     take the cached one)
#   --quiet           do not stream the job's output
#   --keep            keep the run directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/.." && pwd)
# shellcheck source=vm/qmp.sh
. "$here/qmp.sh"

disks_spec=3:scsi:7T,4:virtio:4G,5:scsi:2G
root_mode=snapshot
cache_mode=unsafe
reuse_disks=0
accel=auto
memory=2048
cpus=2
timeout_s=1200
results=
run_dir=
image_dir=
quiet=0
keep=0

usage() { sed -n '2,57p' "$0" | sed 's/^# \{0,1\}//'; }
die() {
  echo "run: $*" >&2
  exit 2
}

while (($#)); do
  case "$1" in
    --disks) disks_spec=${2:?}; shift 2 ;;
    --root) root_mode=${2:?}; shift 2 ;;
    --cache) cache_mode=${2:?}; shift 2 ;;
    --reuse-disks) reuse_disks=1; shift ;;
    --accel) accel=${2:?}; shift 2 ;;
    --memory) memory=${2:?}; shift 2 ;;
    --cpus) cpus=${2:?}; shift 2 ;;
    --timeout) timeout_s=${2:?}; shift 2 ;;
    --results) results=${2:?}; shift 2 ;;
    --run-dir) run_dir=${2:?}; shift 2 ;;
    --image-dir) image_dir=${2:?}; shift 2 ;;
    --quiet) quiet=1; shift ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option '$1'" ;;
    *) break ;;
  esac
done
(($#)) || die "no command to run in the VM (see --help)"
[[ $memory =~ ^[0-9]+$ && $cpus =~ ^[0-9]+$ && $timeout_s =~ ^[0-9]+$ ]] ||
  die "--memory, --cpus and --timeout take numbers"
case "$accel" in auto | kvm | tcg) ;; *) die "--accel takes auto, kvm or tcg" ;; esac
case "$root_mode" in snapshot | overlay) ;; *) die "--root takes snapshot or overlay" ;; esac
case "$cache_mode" in unsafe | writeback) ;; *) die "--cache takes unsafe or writeback" ;; esac

qemu=$(command -v qemu-system-x86_64) || die "qemu-system-x86_64 is missing (Debian package qemu-system-x86)"
command -v qemu-img >/dev/null || die "qemu-img is missing (Debian package qemu-utils)"
have_socat=1
if ! command -v socat >/dev/null; then
  have_socat=0
  echo "run: socat is missing (Debian package socat): the guest's disk requests will be refused" >&2
fi

if [[ -z "$image_dir" ]]; then
  image_dir=$("$here/build-image.sh" --print-dir | tail -n1)
fi
for file in root.img vmlinuz initrd.img; do
  [[ -f "$image_dir/$file" ]] || die "$image_dir has no $file"
done

if [[ -z "$run_dir" ]]; then
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/nkvm-run.XXXXXX")
else
  mkdir -p "$run_dir"
fi
run_dir=$(cd "$run_dir" && pwd)
# Paths go into QMP's JSON and qemu's option lists as they are.
[[ $run_dir != *[\"\\,]* ]] || die "the run directory's path may not hold '\"', '\\' or ','"
[[ -n "$results" ]] || results=$run_dir/results
mkdir -p "$results"
results=$(cd "$results" && pwd)
rm -f "$results/job.sh" "$results/job.log" "$results/status" "$results"/runner.*

# The job: the command, quoted for bash.
{
  echo '#!/bin/bash'
  printf 'exec'
  printf ' %q' "$@"
  echo
} >"$results/job.sh"
: >"$results/job.log"

# KVM only where it really boots a kernel: on some machines /dev/kvm opens but
# a guest never gets going. The probe boots the image's kernel without a root
# disk and waits a few seconds for its first line; the answer is kept for
# the rest of this host's uptime.
probe_kvm() {
  [[ -r /dev/kvm && -w /dev/kvm ]] || return 1
  local cache=${NK_VM_CACHE:-${XDG_CACHE_HOME:-/var/cache}/networkstorage-vm}
  local boot_id
  boot_id=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)
  local answer=$cache/kvm-probe-$boot_id
  if [[ -f "$answer" ]]; then
    [[ $(cat "$answer") == yes ]]
    return
  fi
  local log=$run_dir/kvm-probe.log
  : >"$log"
  timeout 8 "$qemu" -accel kvm -nodefaults -display none -m 256 -no-reboot \
    -serial "file:$log" -kernel "$image_dir/vmlinuz" \
    -append "console=ttyS0 panic=-1 loglevel=4" >/dev/null 2>&1 || true
  local result=no
  grep -q 'Kernel panic' "$log" && result=yes
  if mkdir -p "$cache"; then
    echo "$result" >"$answer" 2>/dev/null || true
  fi
  [[ $result == yes ]]
}

case "$accel" in
  auto)
    if probe_kvm; then accel=kvm; else accel=tcg; fi
    ;;
esac
# shellcheck disable=SC2054 # qemu's option values hold commas
if [[ $accel == kvm ]]; then
  accel_args=(-accel kvm -cpu host)
else
  accel_args=(-accel tcg,thread=multi -cpu "${NK_VM_TCG_CPU:-max}")
fi

# The root disk: the image itself (snapshot=on) or an overlay on it.
if [[ $root_mode == overlay ]]; then
  root_file=$run_dir/root.qcow2
  if [[ ! -f $root_file ]]; then
    qemu-img create -q -f qcow2 -F raw -b "$image_dir/root.img" "$root_file"
  fi
  root_drive="file=$root_file,format=qcow2,cache=$cache_mode"
else
  root_drive="file=$image_dir/root.img,format=raw,snapshot=on,cache=unsafe"
fi

# The data disks, slot by slot: the bus and the file that sits in the slot
# now (pulls and plugs change them; a boot after a power cut takes them as
# they are).
declare -A disk_bus=() disk_file=()
# The disks pulled out of their slots, for replug.
declare -A pulled_bus=() pulled_file=()
check_disk() {
  local slot=$1 bus=$2 size=$3
  [[ $slot =~ ^[1-9][0-9]*$ && $slot != 1 ]] || return 1
  [[ $size =~ ^[0-9]+[KMGT]?$ ]] || return 1
  [[ $bus == virtio || $bus == scsi ]]
}
IFS=, read -r -a disks <<<"$disks_spec"
for disk in "${disks[@]}"; do
  IFS=: read -r slots bus size <<<"$disk"
  first=${slots%-*}
  last=${slots#*-}
  if ! [[ $first =~ ^[0-9]+$ && $last =~ ^[0-9]+$ ]] || ((first > last)); then
    die "bad slot in disk '$disk'"
  fi
  for ((slot = first; slot <= last; slot++)); do
    check_disk "$slot" "$bus" "$size" || die "bad disk '$disk' (SLOT:BUS:SIZE, BUS virtio or scsi)"
    [[ -z ${disk_bus[$slot]:-} ]] || die "slot $slot given twice"
    file=$run_dir/slot$slot.qcow2
    if ((reuse_disks == 0)) || [[ ! -f $file ]]; then
      rm -f "$file"
      qemu-img create -q -f qcow2 "$file" "$size"
    fi
    disk_bus[$slot]=$bus
    disk_file[$slot]=$file
  done
done

console=$run_dir/console.log
: >"$console"
qmp_socket=$run_dir/qmp.sock
QMP_LOG=$run_dir/qmp.log
: >"$QMP_LOG"

# The options of one qemu start, with the disks that sit in the slots now.
# shellcheck disable=SC2054 # qemu's option values hold commas
qemu_args() {
  qemu_arguments=(
    -nodefaults -no-user-config -display none
    -machine pc "${accel_args[@]}" -smp "$cpus" -m "$memory"
    -kernel "$image_dir/vmlinuz" -initrd "$image_dir/initrd.img"
    -append "root=LABEL=nkvm-root ro console=ttyS0 panic=10 quiet systemd.show_status=0"
    -serial "file:$console"
    -qmp "unix:$qmp_socket,server=on,wait=off"
    -device isa-debug-exit,iobase=0xf4,iosize=0x04
    -device virtio-rng-pci
    -device virtio-scsi-pci,id=scsi0
    -drive "if=none,id=root,$root_drive"
    -device "virtio-blk-pci,drive=root,serial=slot1"
  )
  local slot
  for slot in $(printf '%s\n' "${!disk_bus[@]}" | sort -n); do
    qemu_arguments+=(-drive "if=none,id=drive$slot,file=${disk_file[$slot]},format=qcow2,cache=$cache_mode,discard=unmap")
    case "${disk_bus[$slot]}" in
      virtio) qemu_arguments+=(-device "virtio-blk-pci,id=slot$slot,drive=drive$slot,serial=slot$slot") ;;
      scsi) qemu_arguments+=(-device "scsi-hd,id=slot$slot,bus=scsi0.0,drive=drive$slot,serial=slot$slot") ;;
    esac
  done
  qemu_arguments+=(
    -virtfs "local,path=$project,mount_tag=project,security_model=none,readonly=on"
    -virtfs "local,path=$results,mount_tag=results,security_model=none"
  )
}

# The guest's requests. Each sets reply ("ok: ...", "armed: ..." or
# "refused: ..."); they run in this shell, as they change its state.
reply=

# The device of a slot is present in qemu (QMP qom-list of the peripherals).
slot_device_present() {
  qmp qom-list '{"path": "/machine/peripheral"}' || return 2
  [[ $QMP_ANSWER == *"\"name\": \"slot$1\""* ]]
}

pull_disk() {
  local slot=$1
  if ! [[ $slot =~ ^[0-9]+$ && -n ${disk_bus[$slot]:-} ]]; then
    reply="refused: no disk in slot '$slot'"
    return
  fi
  if ! qmp device_del "{\"id\": \"slot$slot\"}"; then
    reply="refused: $QMP_ANSWER"
    return
  fi
  # SCSI disks leave at once, PCI ones once the guest has let go of them.
  local limit=$((SECONDS + 60))
  while slot_device_present "$slot"; do
    if ((SECONDS > limit)); then
      reply="refused: the disk of slot $slot is still there after 60 s"
      return
    fi
    sleep 0.2
  done
  pulled_bus[$slot]=${disk_bus[$slot]}
  pulled_file[$slot]=${disk_file[$slot]}
  unset "disk_bus[$slot]" "disk_file[$slot]"
  reply="ok: slot $slot pulled"
}

plug_counter=0
plug_disk() {
  local slot=$1 bus=$2 size=$3
  if ! check_disk "$slot" "$bus" "$size"; then
    reply="refused: bad disk '$slot $bus $size'"
    return
  fi
  if [[ -n ${disk_bus[$slot]:-} ]] || slot_device_present "$slot"; then
    reply="refused: slot $slot holds a disk"
    return
  fi
  local node=plug$((++plug_counter))
  local file=$run_dir/slot$slot.$node.qcow2
  if ! qemu-img create -q -f qcow2 "$file" "$size"; then
    reply="refused: qemu-img could not make the disk"
    return
  fi
  attach_disk "$slot" "$bus" "$file" "$node" || return
  reply="ok: a new $size $bus disk in slot $slot"
}

replug_disk() {
  local slot=$1
  if ! [[ $slot =~ ^[0-9]+$ && -n ${pulled_file[$slot]:-} ]]; then
    reply="refused: no disk was pulled out of slot '$slot'"
    return
  fi
  if [[ -n ${disk_bus[$slot]:-} ]] || slot_device_present "$slot"; then
    reply="refused: slot $slot holds a disk"
    return
  fi
  attach_disk "$slot" "${pulled_bus[$slot]}" "${pulled_file[$slot]}" "plug$((++plug_counter))" ||
    return
  unset "pulled_bus[$slot]" "pulled_file[$slot]"
  reply="ok: the disk pulled out of slot $slot is back in it"
}

# attach_disk SLOT BUS FILE NODE: the disk file into the slot (QMP
# blockdev-add as node NODE, device_add); sets reply when it fails.
attach_disk() {
  local slot=$1 bus=$2 file=$3 node=$4
  local no_flush=false device
  [[ $cache_mode == unsafe ]] && no_flush=true
  case "$bus" in
    virtio) device="{\"driver\": \"virtio-blk-pci\", \"id\": \"slot$slot\", \"drive\": \"$node\", \"serial\": \"slot$slot\"}" ;;
    scsi) device="{\"driver\": \"scsi-hd\", \"id\": \"slot$slot\", \"bus\": \"scsi0.0\", \"drive\": \"$node\", \"serial\": \"slot$slot\"}" ;;
  esac
  if ! qmp blockdev-add "{\"driver\": \"qcow2\", \"node-name\": \"$node\", \"discard\": \"unmap\", \"cache\": {\"direct\": false, \"no-flush\": $no_flush}, \"file\": {\"driver\": \"file\", \"filename\": \"$file\"}}" ||
    ! qmp device_add "$device"; then
    reply="refused: $QMP_ANSWER"
    return 1
  fi
  disk_bus[$slot]=$bus
  disk_file[$slot]=$file
}

# Power cuts: a watcher follows the file and kills qemu after the line.
cut_watcher=
cut_fired=$run_dir/cut.fired
watch_for_cut() {
  local file=$1 delay=$2 regex=$3 tail_pid='' line
  trap 'if [[ -n $tail_pid ]]; then kill "$tail_pid" 2>/dev/null || true; fi; exit 0' TERM
  exec 3< <(exec tail -n 0 -F "$file" 2>/dev/null)
  tail_pid=$!
  while IFS= read -r -u 3 line; do
    if [[ $line =~ $regex ]]; then
      sleep "$delay"
      printf '%s\n' "$line" >"$cut_fired"
      kill -KILL "$qemu_pid" 2>/dev/null || true
      break
    fi
  done
  kill "$tail_pid" 2>/dev/null || true
  exit 0
}

arm_cut() {
  local file=$1 delay=$2 regex=$3 path
  if [[ $root_mode != overlay ]]; then
    reply="refused: power cuts need --root overlay"
    return
  fi
  if [[ -n $cut_watcher ]]; then
    reply="refused: a cut is armed already"
    return
  fi
  if ! [[ $delay =~ ^[0-9]+(\.[0-9]+)?$ && -n $regex ]]; then
    reply="refused: cut FILE DELAY REGEX"
    return
  fi
  case "$file" in
    module.log | job.log) path=$results/$file ;;
    console) path=$console ;;
    *)
      reply="refused: cut follows module.log, job.log or console"
      return
      ;;
  esac
  rm -f "$cut_fired"
  watch_for_cut "$path" "$delay" "$regex" &
  cut_watcher=$!
  # tail must have the file open before the guest goes on.
  sleep 0.3
  reply="armed: cut $delay s after a line of $file matching $regex"
}

disarm_cut() {
  if [[ -n $cut_watcher ]]; then
    kill "$cut_watcher" 2>/dev/null || true
    wait "$cut_watcher" 2>/dev/null || true
  fi
  cut_watcher=
}

serve_request() {
  local request verb a b c
  request=$(cat "$results/runner.request")
  rm -f "$results/runner.request"
  echo "run: guest asks: $request" >&2
  read -r verb a b c <<<"$request"
  case "$verb" in
    pull) pull_disk "$a" ;;
    plug) plug_disk "$a" "$b" "$c" ;;
    replug) replug_disk "$a" ;;
    cut) arm_cut "$a" "$b" "$c" ;;
    uncut)
      disarm_cut
      reply="ok: no cut armed"
      ;;
    query)
      if qmp query-block; then reply="ok: $QMP_ANSWER"; else reply="refused: $QMP_ANSWER"; fi
      ;;
    *) reply="refused: unknown request" ;;
  esac
  echo "run: answer: ${reply:0:300}" >&2
  printf '%s\n' "$reply" >"$results/runner.reply.tmp"
  mv "$results/runner.reply.tmp" "$results/runner.reply"
}

tail_pid=
if ((quiet == 0)); then
  tail -n +1 -F "$results/job.log" 2>/dev/null &
  tail_pid=$!
fi

qemu_pid=
# shellcheck disable=SC2317 # run by the trap
stop_all() {
  if [[ -n $qemu_pid ]]; then kill "$qemu_pid" 2>/dev/null || true; fi
  disarm_cut
}
trap stop_all INT TERM

echo "run: booting ($accel, $cpus CPUs, ${memory} MiB, disks $disks_spec, root $root_mode, cache $cache_mode); run directory $run_dir" >&2
started=$SECONDS
timed_out=0
cuts=0
while :; do
  qemu_args
  rm -f "$qmp_socket"
  "$qemu" "${qemu_arguments[@]}" </dev/null >>"$run_dir/qemu.log" 2>&1 &
  qemu_pid=$!
  if ((have_socat)) && ! qmp_open "$qmp_socket"; then
    echo "run: no QMP connection to qemu (the guest's disk requests will be refused)" >&2
  fi

  # Serve the guest's requests until qemu exits or time runs out.
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [[ -f "$results/runner.request" ]]; then
      serve_request
    fi
    qmp_drain
    if ((timeout_s > 0 && SECONDS - started > timeout_s)); then
      timed_out=1
      echo "run: no result after $timeout_s s, stopping the VM" >&2
      disarm_cut
      qmp quit >/dev/null || true
      sleep 2
      kill "$qemu_pid" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  set +e
  wait "$qemu_pid"
  qemu_status=$?
  set -e
  qmp_close
  if [[ -f $cut_fired ]] && ((timed_out == 0)); then
    cuts=$((cuts + 1))
    wait "$cut_watcher" 2>/dev/null || true
    cut_watcher=
    line=$(cat "$cut_fired")
    rm -f "$cut_fired"
    echo "run: power cut $cuts (qemu killed) at: $line" >&2
    printf '%s\n' "$line" >"$results/runner.cut"
    echo "=== power cut after: $line" >>"$results/job.log"
    continue
  fi
  disarm_cut
  break
done

if [[ -n "$tail_pid" ]]; then
  sleep 0.5
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
fi

elapsed=$((SECONDS - started))
if ((timed_out)); then
  status=124
elif ((qemu_status % 2 == 1)) && [[ -f "$results/status" ]]; then
  # qemu's own errors end it with 1 too: the guest's status file tells them
  # apart from a job that exited 0.
  status=$((qemu_status / 2))
else
  echo "run: qemu ended with $qemu_status without a result from the VM" >&2
  status=125
fi
if ((status >= 120)); then
  echo "run: last lines of the console ($console):" >&2
  tail -n 40 "$console" >&2
  sed 's/^/qemu: /' "$run_dir/qemu.log" >&2
fi
echo "run: VM finished in $elapsed s ($cuts power cuts) with status $status; results in $results" >&2
if ((keep == 0)); then
  rm -f "$run_dir"/slot*.qcow2 "$run_dir/root.qcow2"
fi
exit "$status"
