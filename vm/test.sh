#!/usr/bin/env bash
# The real-system suite: builds the module and the reference host (build-vm),
# builds or takes the cached VM image, boots the virtual storage server and
# runs the checks inside it. Ends with the line "vm: N passed, M failed" and
# exits 0 only when every check passed.
#
#   vm/test.sh [--suite NAME] [--no-build] [run.sh options...]
#
# Suites:
#   full       (the default) the smoke checks followed by the storage
#              scenario, with the reboots it needs
#   smoke      only the system and the module's loading
#   faults     disks pulled under use, replaced and put back, a disk set
#              offline, power cuts in requests (all ten; NKVM_CUTS="1 4 ..."
#              picks some of them)
#   faults-ci  the same with five of the power cuts (NKVM_CUTS=ci): one in a
#              repartition, two in a Samba and two in an NFS publish, of them
#              one in each publish's last second
#   realstate  the administrator's state: a re-published NFS volume across a
#              reboot, a hand-written smb.conf, a volume mounted by hand
#   scale      24 slot disks of 4 volumes each, with timings
# Further options go to vm/run.sh (for example --accel tcg); they come after
# the suite's own.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
suite=full
build=1
run_args=()
while (($#)); do
  case "$1" in
    --suite) suite=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h | --help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) run_args+=("$1"); shift ;;
  esac
done
# Each suite's disks and runner settings.
case "$suite" in
  smoke | full) suite_args=() ;;
  faults | faults-ci) suite_args=(--disks "3:scsi:10T,4:virtio:4G,5:scsi:2G,6:scsi:13T,7:virtio:10T"
    --root overlay --cache writeback --timeout 3600) ;;
  realstate) suite_args=(--timeout 1800) ;;
  scale) suite_args=(--disks 2-25:scsi:12T --timeout 3600) ;;
  *) echo "test: unknown suite '$suite'" >&2; exit 2 ;;
esac
guest=(bash vm/guest/suite.sh "${suite%-ci}")
if [[ $suite == faults-ci ]]; then
  NKVM_CUTS=ci
fi
if [[ -n ${NKVM_CUTS:-} ]]; then
  guest=(env "NKVM_CUTS=$NKVM_CUTS" "${guest[@]}")
fi

started=$SECONDS
if ((build)); then
  echo "test: building the module and the reference host in build-vm" >&2
  if ! { cmake -S "$root" -B "$root/build-vm" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNK_BUILD_TESTS=OFF &&
    cmake --build "$root/build-vm" -j "$(nproc)"; } >"${TMPDIR:-/tmp}/nkvm-build.log" 2>&1; then
    tail -n 30 "${TMPDIR:-/tmp}/nkvm-build.log" >&2
    echo "vm: 0 passed, 1 failed"
    exit 1
  fi
fi

image_dir=$("$here/build-image.sh" --print-dir | tail -n1) || {
  echo "test: the image could not be built" >&2
  echo "vm: 0 passed, 1 failed"
  exit 1
}

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/nkvm-test.XXXXXX")
results=$run_dir/results
mkdir -p "$results"
"$here/run.sh" --image-dir "$image_dir" --run-dir "$run_dir" --results "$results" \
  "${suite_args[@]}" "${run_args[@]}" -- "${guest[@]}"
status=$?

checks=$results/checks.txt
passed=$(grep -c '^pass ' "$checks" 2>/dev/null)
failed=$(grep -c '^fail ' "$checks" 2>/dev/null)
passed=${passed:-0}
failed=${failed:-0}
if ((status != 0 && failed == 0)); then
  echo "test: the VM run ended with status $status without a failed check" >&2
  failed=1
fi
if ((failed > 0)); then
  echo "test: failed checks:" >&2
  grep '^fail ' "$checks" 2>/dev/null | sed 's/^fail /  /' >&2
  echo "test: logs in $run_dir (console.log, results/job.log, results/module.log)" >&2
fi
if [[ -s $results/figures.txt ]]; then
  echo "test: figures of the run:" >&2
  sed 's/^/  /' "$results/figures.txt" >&2
fi
echo "test: $((SECONDS - started)) s in all" >&2
echo "vm: $passed passed, $failed failed"
((failed == 0))
