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
# run changes it; the data disks are new, empty qcow2 files for each run.
#
# Options:
#   --disks LIST      data disks as SLOT:BUS:SIZE,... with BUS virtio or scsi
#                     (default 3:scsi:7T,4:virtio:4G,5:scsi:2G); each disk's
#                     serial is slot<SLOT>
#   --accel A         auto (default: KVM when it boots a kernel, else TCG),
#                     kvm or tcg
#   --memory MB       guest memory (default 2048)
#   --cpus N          guest CPUs (default 2)
#   --timeout SEC     stop the VM after SEC seconds (default 1200; 0: never)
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

disks_spec=3:scsi:7T,4:virtio:4G,5:scsi:2G
accel=auto
memory=2048
cpus=2
timeout_s=1200
results=
run_dir=
image_dir=
quiet=0
keep=0

usage() { sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; }
die() {
  echo "run: $*" >&2
  exit 2
}

while (($#)); do
  case "$1" in
    --disks) disks_spec=${2:?}; shift 2 ;;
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

qemu=$(command -v qemu-system-x86_64) || die "qemu-system-x86_64 is missing (Debian package qemu-system-x86)"
command -v qemu-img >/dev/null || die "qemu-img is missing (Debian package qemu-utils)"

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
[[ -n "$results" ]] || results=$run_dir/results
mkdir -p "$results"
results=$(cd "$results" && pwd)
rm -f "$results/job.sh" "$results/job.log" "$results/status" "$results"/monitor.*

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
  mkdir -p "$cache" && echo "$result" >"$answer" 2>/dev/null || true
  [[ $result == yes ]]
}

case "$accel" in
  auto)
    if probe_kvm; then accel=kvm; else accel=tcg; fi
    ;;
esac
if [[ $accel == kvm ]]; then
  accel_args=(-accel kvm -cpu host)
else
  accel_args=(-accel tcg,thread=multi -cpu "${NK_VM_TCG_CPU:-max}")
fi

# Disks: the root disk in slot 1 on virtio, then the data disks.
disk_args=(
  -device virtio-scsi-pci,id=scsi0
  -drive "if=none,id=root,file=$image_dir/root.img,format=raw,snapshot=on,cache=unsafe"
  -device "virtio-blk-pci,drive=root,serial=slot1"
)
IFS=, read -r -a disks <<<"$disks_spec"
for disk in "${disks[@]}"; do
  IFS=: read -r slot bus size <<<"$disk"
  [[ $slot =~ ^[1-9][0-9]*$ && $slot != 1 ]] || die "bad slot in disk '$disk'"
  [[ $size =~ ^[0-9]+[KMGT]?$ ]] || die "bad size in disk '$disk'"
  file=$run_dir/slot$slot.qcow2
  rm -f "$file"
  qemu-img create -q -f qcow2 "$file" "$size"
  disk_args+=(-drive "if=none,id=drive$slot,file=$file,format=qcow2,cache=unsafe,discard=unmap")
  case "$bus" in
    virtio) disk_args+=(-device "virtio-blk-pci,id=slot$slot,drive=drive$slot,serial=slot$slot") ;;
    scsi) disk_args+=(-device "scsi-hd,id=slot$slot,bus=scsi0.0,drive=drive$slot,serial=slot$slot") ;;
    *) die "bad bus in disk '$disk' (virtio or scsi)" ;;
  esac
done

# The monitor, through two pipes, for the requests the guest leaves on the
# results share (pulling a disk).
rm -f "$run_dir/monitor.in" "$run_dir/monitor.out"
mkfifo "$run_dir/monitor.in" "$run_dir/monitor.out"

console=$run_dir/console.log
: >"$console"
qemu_args=(
  -nodefaults -no-user-config -display none
  -machine pc "${accel_args[@]}" -smp "$cpus" -m "$memory"
  -kernel "$image_dir/vmlinuz" -initrd "$image_dir/initrd.img"
  -append "root=LABEL=nkvm-root ro console=ttyS0 panic=10 quiet systemd.show_status=0"
  -serial "file:$console"
  -chardev "pipe,id=monitor,path=$run_dir/monitor" -mon chardev=monitor,mode=readline
  -device isa-debug-exit,iobase=0xf4,iosize=0x04
  -device virtio-rng-pci
  "${disk_args[@]}"
  -virtfs "local,path=$project,mount_tag=project,security_model=none,readonly=on"
  -virtfs "local,path=$results,mount_tag=results,security_model=none"
)

echo "run: booting ($accel, $cpus CPUs, ${memory} MiB, disks $disks_spec); run directory $run_dir" >&2
started=$SECONDS
"$qemu" "${qemu_args[@]}" </dev/null >"$run_dir/qemu.log" 2>&1 &
qemu_pid=$!
cat "$run_dir/monitor.out" >"$run_dir/monitor.log" &
monitor_reader=$!
exec 7>"$run_dir/monitor.in"

tail_pid=
if ((quiet == 0)); then
  tail -n +1 -F "$results/job.log" 2>/dev/null &
  tail_pid=$!
fi

stop_all() {
  kill "$qemu_pid" 2>/dev/null || true
}
trap stop_all INT TERM

# Serve the guest's monitor requests until qemu exits or time runs out.
timed_out=0
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [[ -f "$results/monitor.request" ]]; then
    request=$(cat "$results/monitor.request")
    rm -f "$results/monitor.request"
    if [[ $request =~ ^device_del\ slot[1-9][0-9]*$ ]]; then
      echo "$request" >&7
      echo ok >"$results/monitor.reply"
    else
      echo "refused" >"$results/monitor.reply"
    fi
  fi
  if ((timeout_s > 0 && SECONDS - started > timeout_s)); then
    timed_out=1
    echo "run: no result after $timeout_s s, stopping the VM" >&2
    echo quit >&7 || true
    sleep 2
    kill "$qemu_pid" 2>/dev/null || true
    break
  fi
  sleep 0.5
done
set +e
wait "$qemu_pid"
qemu_status=$?
set -e
exec 7>&-
kill "$monitor_reader" 2>/dev/null || true
wait "$monitor_reader" 2>/dev/null || true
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
echo "run: VM finished in $elapsed s with status $status; results in $results" >&2
if ((keep == 0)); then
  rm -f "$run_dir"/slot*.qcow2
fi
exit "$status"
