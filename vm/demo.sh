#!/usr/bin/env bash
# The demo server: boots the virtual storage server, shows the module's status
# table, publishes a volume of each kind (Samba, NFS, iSCSI) and leaves the VM
# running for you to explore.
#
#   vm/demo.sh [start] [--to-end]   boot the demo server (--to-end: run the
#                                   demo and stop the VM at its end)
#   vm/demo.sh exec COMMAND...      run a command inside the running VM, e.g.
#                                   vm/demo.sh exec nkhost status
#                                   vm/demo.sh exec smbclient -L 127.0.0.1 -N
#                                   (its standard output and error come back
#                                   apart once it has ended; what is on the
#                                   standard input, unless that is a terminal,
#                                   is its standard input)
#   vm/demo.sh stop                 stop the VM
#
# tools/run-module.sh runs this script (tools/run-module.sh exec ..., stop).
# Inside the VM, "nkhost" is the reference host with the module, working in
# /var/lib/networkstorage. The VM has no network card: its clients are on
# its own loopback. Each user has a demo server of their own: its files are
# in $NK_VM_DEMO_DIR, by default $XDG_RUNTIME_DIR/networkstorage-vm-demo, or
# /tmp/networkstorage-vm-demo-UID without XDG_RUNTIME_DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [[ -n ${NK_VM_DEMO_DIR:-} ]]; then
  state=$NK_VM_DEMO_DIR
elif [[ -n ${XDG_RUNTIME_DIR:-} ]]; then
  state=$XDG_RUNTIME_DIR/networkstorage-vm-demo
else
  state=/tmp/networkstorage-vm-demo-$(id -u)
fi
# A directory of that name that is not this user's own is not used (in /tmp
# another user could have made it).
if [[ -L $state ]] || { [[ -e $state ]] && [[ ! -O $state || ! -d $state ]]; }; then
  echo "demo: $state is not a directory of yours; set NK_VM_DEMO_DIR to one" >&2
  exit 1
fi
results=$state/results

running() {
  [[ -f "$state/pid" ]] && kill -0 "$(cat "$state/pid")" 2>/dev/null
}

start() {
  local to_end=0
  [[ ${1:-} == --to-end ]] && to_end=1
  if running; then
    echo "demo: the demo server is already running (tools/run-module.sh stop ends it)" >&2
    exit 1
  fi
  echo "demo: building the module and the reference host" >&2
  cmake -S "$root" -B "$root/build-vm" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-vm" -j "$(nproc)" >/dev/null
  local image_dir
  image_dir=$("$here/build-image.sh" --print-dir | tail -n1)
  rm -rf "$state"
  mkdir -p "$results"
  local guest_args=()
  ((to_end)) && guest_args+=(--to-end)
  setsid "$here/run.sh" --image-dir "$image_dir" --run-dir "$state/run" --results "$results" \
    --timeout 0 --quiet -- bash vm/guest/demo.sh "${guest_args[@]}" \
    >"$state/run.log" 2>&1 </dev/null &
  echo $! >"$state/pid"
  local booting=$SECONDS
  # Measured with a cached image under emulation (TCG, no KVM): 38 s with 4
  # free CPUs, 173 s on 2 busy ones.
  echo "demo: booting the VM (under emulation, without KVM, from about 40 s with 4 free CPUs to 3 minutes on 2 busy ones; with KVM seconds)" >&2
  # The guest's job writes its first line once the system is up.
  while [[ ! -s "$results/job.log" ]] && running; do sleep 0.5; done
  running && echo "demo: the VM is up after $((SECONDS - booting)) s" >&2
  tail -n +1 -F "$results/job.log" 2>/dev/null &
  local tail_pid=$!
  while running && [[ ! -f "$results/demo-ready" ]]; do sleep 1; done
  if ((to_end)); then
    while running; do sleep 1; done
  fi
  sleep 1
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
  if ! running; then
    tail -n 3 "$state/run.log" >&2
    if [[ -f "$results/demo-ready" ]]; then
      exit 0
    fi
    echo "demo: the VM stopped before the demo finished (see $state)" >&2
    exit 1
  fi
  cat >&2 <<TEXT

demo: the demo server is running. Explore it with
  tools/run-module.sh exec nkhost status
  tools/run-module.sh exec nkhost publish 3 1 none
  tools/run-module.sh exec smbclient //127.0.0.1/disk3.1 -U admin%qwpt7319 -c ls
  tools/run-module.sh exec exportfs -v
  tools/run-module.sh exec tgtadm --lld iscsi --mode target --op show
and stop it with
  tools/run-module.sh stop
TEXT
}

run_in_vm() {
  running || {
    echo "demo: no demo server is running (start it with tools/run-module.sh)" >&2
    exit 1
  }
  (($#)) || {
    echo "demo: exec needs a command" >&2
    exit 2
  }
  local commands=$results/commands
  mkdir -p "$commands"
  local id
  id=$(date +%s%N)
  # Standard input goes along (read whole: the command runs once it is there).
  if [[ ! -t 0 ]]; then
    cat >"$commands/$id.in.tmp"
    mv "$commands/$id.in.tmp" "$commands/$id.in"
  fi
  {
    # shellcheck disable=SC2016 # expanded inside the VM
    echo 'export PATH=/mnt/project/vm/guest/bin:$PATH'
    printf 'exec'
    printf ' %q' "$@"
    echo
  } >"$commands/$id.tmp"
  mv "$commands/$id.tmp" "$commands/$id.sh"
  while [[ ! -f "$commands/$id.rc" ]]; do
    running || {
      echo "demo: the VM stopped" >&2
      exit 1
    }
    sleep 0.3
  done
  cat "$commands/$id.out"
  cat "$commands/$id.err" >&2
  local status
  status=$(cat "$commands/$id.rc")
  rm -f "$commands/$id".*
  return "$status"
}

stop() {
  if ! running; then
    echo "demo: no demo server is running" >&2
    return 0
  fi
  touch "$results/stop"
  local pid
  pid=$(cat "$state/pid")
  for _ in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
  fi
  echo "demo: stopped" >&2
}

command=${1:-start}
case "$command" in
  start) shift || true; start "$@" ;;
  --to-end) start --to-end ;;
  exec) shift; run_in_vm "$@" ;;
  stop) stop ;;
  -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' ;;
  *) echo "demo: unknown command '$command' (see --help)" >&2; exit 2 ;;
esac
