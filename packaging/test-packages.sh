#!/usr/bin/env bash
# Builds the Debian packages (packaging/build-packages.sh) and tests them:
#  - control fields: architecture, the runtime libraries in Depends, the
#    services and tools in Recommends;
#  - contents: module, nkhost, helper scripts, udev rule, working directory,
#    header and pkg-config file where the host and the platform expect them;
#  - lintian reports no error;
#  - unpacked into an empty directory (dpkg -x): nkhost --help runs, a small
#    host built against the packaged header (found with the packaged
#    pkg-config file) loads the packaged module and gets its module
#    information, and the packaged nkhost passes the packaged host check;
#  - a fresh Debian 12 root made with mmdebstrap from this machine's apt
#    sources: apt installs the packages with their dependencies only, nkhost
#    loads the installed module and reports the status, a purge cleans up
#    (packaging/tests/fresh-root-checks.sh);
#  - the virtual storage server of vm/ (amd64): dpkg -i of the package, the
#    slot links, nkhost reporting the slot disks
#    (packaging/tests/vm-package-checks.sh).
#
#   packaging/test-packages.sh [amd64|i386 ...]    (default: both)
#
# NK_PKG_FRESH_ROOT=auto (default: when running as root with mmdebstrap),
# yes (missing mmdebstrap or root is a failure) or no; NK_PKG_VM likewise
# (auto: when running as root and vm/run.sh exists; it builds the VM image
# when none is cached). NK_PKG_OUT: see build-packages.sh. Ends with the line "N passed, M failed"; exits 0 when
# nothing failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
root=$(pwd)
fresh_root=${NK_PKG_FRESH_ROOT:-auto}
vm=${NK_PKG_VM:-auto}

arches=("$@")
if ((${#arches[@]} == 0)); then
  arches=(amd64 i386)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nk-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=tools/check-lib.sh
. tools/check-lib.sh

# The tools the tests need come with install-deps.sh (the 32-bit ones with
# --i386), installed when missing.
deps_args=()
for arch in "${arches[@]}"; do
  [[ $arch == i386 ]] && deps_args=(--i386)
done
if [[ $(id -u) -eq 0 ]]; then
  tools/install-deps.sh "${deps_args[@]}" || fail "install the build dependencies"
fi

# has_entry DEB PATH [TYPE]: the package holds PATH (a file, or with TYPE l a
# symbolic link, x an executable file).
has_entry() {
  local deb=$1 path=$2 type=${3:-f} line
  line=$(dpkg-deb -c "$deb" | awk -v p="./${path#/}" '$6 == p { print }')
  [[ -n $line ]] || { echo "$path not in $(basename "$deb")"; return 1; }
  case "$type" in
    l) [[ $line == l* ]] || { echo "$path is not a symbolic link: $line"; return 1; } ;;
    x) [[ $line == -rwxr-xr-x* ]] || { echo "$path is not executable: $line"; return 1; } ;;
    f) [[ $line == -* ]] || { echo "$path is not a file: $line"; return 1; } ;;
  esac
}

control_fields() {
  local deb=$1 arch=$2 field value
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
    { echo "Architecture: $(dpkg-deb -f "$deb" Architecture)"; return 1; }
  value=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $value"
  for field in libtinyxml2-9 libboost-regex1.74.0 libboost-filesystem1.74.0 libstdc++6 libc6; do
    [[ ", $value" == *", $field"[\ ,-]* || ", $value" == *", $field" ]] ||
      { echo "Depends lacks $field"; return 1; }
  done
  value=$(dpkg-deb -f "$deb" Recommends)
  [[ $value == "samba, nfs-kernel-server, tgt, lsof, parted, e2fsprogs, smartmontools" ]] ||
    { echo "Recommends: $value"; return 1; }
}

runtime_contents() {
  local deb=$1 triplet=$2 script link
  has_entry "$deb" "usr/lib/$triplet/networkstorage/libnetworkstorage.so" || return 1
  has_entry "$deb" usr/bin/nkhost x || return 1
  has_entry "$deb" usr/share/man/man1/nkhost.1.gz || return 1
  for script in nkmount.sh nkstat.sh rmfs.sh nksmb.sh nkexports.sh networkstorage_nkfstab.sh \
                targetsconfigurator.sh nksmb-full.sh nkexports-full.sh networkstorage_nkfstab-full.sh \
                targetsconfigurator-full.sh; do
    has_entry "$deb" "usr/libexec/networkstorage/$script" x || return 1
  done
  for script in nksmb.awk nkfstab.awk; do
    has_entry "$deb" "usr/libexec/networkstorage/$script" || return 1
  done
  has_entry "$deb" var/lib/networkstorage/scripts l || return 1
  link=$(dpkg-deb -c "$deb" | awk '$6 == "./var/lib/networkstorage/scripts" { print $8 }')
  [[ $link == /usr/libexec/networkstorage ]] || { echo "scripts links to '$link'"; return 1; }
  [[ $(dpkg-deb -c "$deb") =~ \./usr/lib/udev/rules\.d/[^/]*by-slot[^/]*\.rules ]] ||
    { echo "no by-slot udev rule in usr/lib/udev/rules.d"; return 1; }
  # Every program the rules run lies in udev's directory.
  local rule program
  for rule in "$root"/platform/udev/*.rules; do
    [[ -f $rule ]] || continue
    while IFS= read -r program; do
      has_entry "$deb" "usr/lib/udev/$program" x || return 1
    done < <(grep -o 'PROGRAM="[^" ]*' "$rule" | sed 's/^PROGRAM="//')
  done
  has_entry "$deb" usr/share/doc/networkstorage/copyright
}

dev_contents() {
  local deb=$1 triplet=$2 depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  has_entry "$deb" usr/include/networkstorage/host_interface.h &&
    has_entry "$deb" "usr/lib/$triplet/pkgconfig/networkstorage.pc" &&
    has_entry "$deb" "usr/lib/$triplet/networkstorage/libnetworkstorage-hostcheck.so" &&
    [[ ", $depends," == *", networkstorage (= $(dpkg-deb -f "$deb" Version)),"* ]] &&
    [[ ", $depends" == *", libc6 "* ]]
}

lintian_clean() {
  lintian --tag-display-limit 0 "$@" >"$work/lintian" 2>&1
  cat "$work/lintian"
  ! grep -q '^E: ' "$work/lintian"
}

# Warnings do not fail the test, but are shown.
lintian_warnings() {
  grep '^W: ' "$work/lintian" | sed 's/^/    /'
}

unpacked_nkhost_help() {
  local tree=$1
  local help
  help=$("$tree/usr/bin/nkhost" --help) && [[ "$help" == *"Usage: nkhost"* ]]
}

# Builds packaging/tests/host_probe.c with the flags of the unpacked
# pkg-config file and runs it on the unpacked module.
unpacked_module_loads() {
  local tree=$1 triplet=$2 arch=$3 cflags module probe
  local -a m32=()
  [[ $arch == i386 ]] && m32=(-m32)
  cflags=$(PKG_CONFIG_SYSROOT_DIR=$tree PKG_CONFIG_LIBDIR=$tree/usr/lib/$triplet/pkgconfig \
    pkg-config --cflags networkstorage) || return 1
  module=$tree$(PKG_CONFIG_LIBDIR=$tree/usr/lib/$triplet/pkgconfig \
    pkg-config --variable=module networkstorage) || return 1
  probe=$work/probe-$arch
  # shellcheck disable=SC2086  # pkg-config prints several flags
  gcc "${m32[@]}" -std=c11 -Wall -Wextra -Werror $cflags -o "$probe" \
    "$root/packaging/tests/host_probe.c" -ldl || return 1
  "$probe" "$module" >"$work/probe.out" || return 1
  cat "$work/probe.out"
  grep -q '<Module Name="Tessan" ID="4456448" Version="[0-9]*\.[0-9]*\.[0-9]*\.[0-9]*"' \
    "$work/probe.out"
}

# The unpacked nkhost under the unpacked host check (named by the unpacked
# pkg-config file): every check passes.
unpacked_host_check() {
  local tree=$1 triplet=$2 hostcheck
  hostcheck=$tree$(PKG_CONFIG_LIBDIR=$tree/usr/lib/$triplet/pkgconfig \
    pkg-config --variable=hostcheck networkstorage) || return 1
  NK_HOSTCHECK_KILL_SECONDS=20 "$tree/usr/bin/nkhost" -m "$hostcheck" -C "$work" \
    --time-limit 1 --quiet-period 200 status >"$work/hostcheck.out" 2>&1
  grep 'host check: ' "$work/hostcheck.out"
  grep -q 'host check: [0-9]* passed, 0 failed$' "$work/hostcheck.out"
}

fresh_root_checks() {
  local arch=$1 triplet=$2
  shift 2
  local dir=$work/fresh-$arch sources=()
  mkdir -p "$dir/packages"
  cp "$@" "$root/packaging/tests/fresh-root-checks.sh" "$dir/packages/"
  mapfile -t sources < <(tools/apt-sources.sh)
  local hooks=()
  [[ -d /usr/share/mmdebstrap/hooks/eatmydata ]] &&
    hooks=(--hook-dir=/usr/share/mmdebstrap/hooks/eatmydata)
  if ! mmdebstrap --quiet --variant=apt --architectures="$arch" "${hooks[@]}" \
    --customize-hook="mkdir -p \"\$1/tmp/nkpkg\" && cp -a '$dir/packages/.' \"\$1/tmp/nkpkg/\"" \
    --customize-hook="chroot \"\$1\" bash /tmp/nkpkg/fresh-root-checks.sh $triplet >'$dir/results' 2>&1 || true" \
    bookworm /dev/null "${sources[@]}" >"$dir/mmdebstrap.log" 2>&1; then
    fail "$arch: make a fresh Debian 12 root"
    tail -30 "$dir/mmdebstrap.log" | sed 's/^/    /'
    return
  fi
  pass "$arch: make a fresh Debian 12 root"
  local line
  while IFS= read -r line; do
    case "$line" in
      "ok - "*) pass "$arch: fresh root: ${line#ok - }" ;;
      "FAIL - "*) fail "$arch: fresh root: ${line#FAIL - }" ;;
      *) echo "$line" ;;
    esac
  done <"$dir/results"
  grep -q '^ok - \|^FAIL - ' "$dir/results" || fail "$arch: fresh root: the checks ran"
}

# The amd64 package on the virtual storage server.
vm_checks() {
  local deb=$1 results=$work/vm-results
  mkdir -p "$results"
  cp "$deb" "$results/"
  if ! vm/run.sh --quiet --timeout 900 --results "$results" -- \
    bash /mnt/project/packaging/tests/vm-package-checks.sh "/mnt/results/$(basename "$deb")" \
    /mnt/results/checks.txt >"$work/vm.log" 2>&1; then
    fail "amd64: boot the virtual storage server"
    tail -30 "$work/vm.log" | sed 's/^/    /'
    return
  fi
  pass "amd64: boot the virtual storage server"
  local line
  while IFS= read -r line; do
    case "$line" in
      "ok - "*) pass "amd64: VM: ${line#ok - }" ;;
      "FAIL - "*) fail "amd64: VM: ${line#FAIL - }" ;;
      "    "*) echo "$line" ;;
    esac
  done <"$results/checks.txt"
  grep -q '^ok - \|^FAIL - ' "$results/checks.txt" || fail "amd64: VM: the checks ran"
}

for arch in "${arches[@]}"; do
  case "$arch" in
    amd64) triplet=x86_64-linux-gnu ;;
    i386) triplet=i386-linux-gnu ;;
    *)
      echo "test-packages: unknown architecture '$arch' (amd64 or i386)" >&2
      exit 2
      ;;
  esac
  if ! packaging/build-packages.sh "$arch" >"$work/built" 2>"$work/build.log"; then
    fail "$arch: build the packages"
    sed 's/^/    /' "$work/build.log" | tail -40
    continue
  fi
  runtime=$(grep "/networkstorage_[^/]*_$arch\.deb$" "$work/built")
  dev=$(grep "/networkstorage-dev_[^/]*_$arch\.deb$" "$work/built")
  if [[ -z $runtime || -z $dev ]]; then
    fail "$arch: build the packages"
    cat "$work/built"
    continue
  fi
  pass "$arch: build the packages"
  [[ $arch == amd64 ]] && vm_deb=$runtime

  check "$arch: control fields of networkstorage" control_fields "$runtime" "$arch"
  check "$arch: contents of networkstorage" runtime_contents "$runtime" "$triplet"
  check "$arch: contents of networkstorage-dev" dev_contents "$dev" "$triplet"
  check "$arch: lintian reports no error" lintian_clean "$runtime" "$dev"
  lintian_warnings

  tree=$work/unpacked-$arch
  mkdir -p "$tree"
  dpkg-deb -x "$runtime" "$tree" && dpkg-deb -x "$dev" "$tree"
  check "$arch: unpacked nkhost --help" unpacked_nkhost_help "$tree"
  check "$arch: a host built against the unpacked header loads the unpacked module" \
    unpacked_module_loads "$tree" "$triplet" "$arch"
  check "$arch: the unpacked nkhost passes the unpacked host check" \
    unpacked_host_check "$tree" "$triplet"

  if [[ $fresh_root == no ]]; then
    continue
  fi
  if [[ $(id -u) -ne 0 ]] || ! command -v mmdebstrap >/dev/null; then
    if [[ $fresh_root == yes ]]; then
      fail "$arch: fresh root (needs root and mmdebstrap)"
    else
      echo "skip - $arch: fresh root (needs root and mmdebstrap)"
    fi
    continue
  fi
  fresh_root_checks "$arch" "$triplet" "$runtime" "$dev"
done

if [[ $vm != no && -n ${vm_deb:-} ]]; then
  if [[ $(id -u) -eq 0 && -x vm/run.sh ]]; then
    vm_checks "$vm_deb"
  elif [[ $vm == yes ]]; then
    fail "amd64: VM (needs root and vm/run.sh)"
  else
    echo "skip - amd64: VM (needs root and vm/run.sh)"
  fi
fi

summary
