#!/usr/bin/env bash
# Runs inside a fresh Debian 12 root (packaging/test-packages.sh makes it with
# mmdebstrap): installs the packages in this directory with apt, pulling in
# their dependencies and nothing else, then checks that nkhost runs, that it
# loads the installed module and gets its status, that it passes the
# installed host check, and that a purge leaves nothing behind. Prints one
# "ok - NAME" or "FAIL - NAME" line per check.
#
#   fresh-root-checks.sh TRIPLET       (x86_64-linux-gnu or i386-linux-gnu)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
triplet=$1
module=/usr/lib/$triplet/networkstorage/libnetworkstorage.so
workdir=/var/lib/networkstorage
log=$here/log
mkdir -p "$log"

check() {
  local name=$1
  shift
  if "$@" >"$log/current" 2>&1; then
    echo "ok - $name"
  else
    echo "FAIL - $name"
    sed 's/^/    /' "$log/current" | tail -40
  fi
}

contains() {
  local text=$1 file=$2
  grep -qF -- "$text" "$file" || { echo "'$text' not found in $file:"; cat "$file"; return 1; }
}

install_packages() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "$here"/networkstorage_*.deb \
    "$here"/networkstorage-dev_*.deb
}

module_libraries_resolve() {
  ldd "$module" >"$log/ldd" 2>&1 || { cat "$log/ldd"; return 1; }
  ! grep -q 'not found' "$log/ldd" || { cat "$log/ldd"; return 1; }
}

nkhost_help() {
  nkhost --help >"$log/help" 2>&1 && contains "Usage: nkhost" "$log/help"
}

scripts_reachable() {
  local script
  for script in nkmount.sh nkstat.sh rmfs.sh nksmb.sh nkexports.sh networkstorage_nkfstab.sh \
                targetsconfigurator.sh nksmb-full.sh nkexports-full.sh networkstorage_nkfstab-full.sh \
                targetsconfigurator-full.sh; do
    [[ -x $workdir/scripts/$script ]] || { echo "$workdir/scripts/$script is not executable"; return 1; }
  done
  for script in nksmb.awk nkfstab.awk; do
    [[ -f $workdir/scripts/$script ]] || { echo "$workdir/scripts/$script is missing"; return 1; }
  done
}

# The Samba script as the module runs it, on a root of its own: its POSIX sh
# front end writes a plain line itself and hands a line with a tab and the
# reading to its bash part beside it.
front_end_and_bash_part() {
  local root
  root=$(mktemp -d) || return 1
  mkdir -p "$root/etc/samba"
  printf '[global]\n\tworkgroup = WORKGROUP\n' >"$root/etc/samba/smb.conf"
  (
    cd "$workdir" || exit 1
    export NK_SYSTEM_ROOT=$root
    scripts/nksmb.sh create && scripts/nksmb.sh addentry path /mnt/zorv/3.1 &&
      scripts/nksmb.sh addentry comment $'a\tb' && scripts/nksmb.sh readconfig
  ) >"$log/front-end" 2>&1 || { cat "$log/front-end"; return 1; }
  contains "workgroup = WORKGROUP" "$log/front-end" || return 1
  if [[ $(cat "$root/etc/samba/smb.conf.nk") != $'\tpath = /mnt/zorv/3.1\n\tcomment = a\tb' ]]; then
    echo "smb.conf.nk:"
    cat "$root/etc/samba/smb.conf.nk"
    return 1
  fi
  rm -rf -- "$root"
}

# The module starts, finds no slot disks in this root, reports its status and
# saves it in its working directory, without the share password.
nkhost_status() {
  nkhost -m "$module" -C "$workdir" --timeout 300 status >"$log/status" 2>&1 ||
    { cat "$log/status"; return 1; }
  [[ -f $workdir/networkstorage.xml ]] || { echo "no $workdir/networkstorage.xml"; cat "$log/status"; return 1; }
  contains '<NetworkStorage ID="4456448"' "$workdir/networkstorage.xml" &&
    ! grep -q 'Password=' "$workdir/networkstorage.xml"
}

# Without options nkhost uses the installed module and working directory
# (checked once its help names them).
nkhost_defaults() {
  (cd / && nkhost --timeout 300 status) >"$log/defaults" 2>&1 || { cat "$log/defaults"; return 1; }
}

# The installed nkhost passes the installed host check.
nkhost_host_check() {
  local hostcheck=/usr/lib/$triplet/networkstorage/libnetworkstorage-hostcheck.so
  NK_HOSTCHECK_KILL_SECONDS=20 nkhost -m "$hostcheck" --time-limit 1 --quiet-period 200 status \
    >"$log/hostcheck" 2>&1
  grep 'host check: ' "$log/hostcheck"
  grep -q 'host check: [0-9]* passed, 0 failed$' "$log/hostcheck"
}

purge_cleans_up() {
  dpkg --purge networkstorage-dev networkstorage || return 1
  local path
  for path in "$workdir" /usr/libexec/networkstorage "$(dirname "$module")" /usr/bin/nkhost \
              /usr/include/networkstorage; do
    [[ ! -e $path && ! -L $path ]] || { echo "$path is still there"; ls -la "$path"; return 1; }
  done
}

check "apt installs the packages with their dependencies only" install_packages
check "the installed module's libraries all resolve" module_libraries_resolve
check "the helper scripts are reachable from the working directory" scripts_reachable
check "the Samba script's front end and its bash part run from the working directory" front_end_and_bash_part
check "nkhost --help" nkhost_help
check "nkhost loads the installed module and reports the status" nkhost_status
# The status as nkhost showed it. This root has no slot disks and runs no tgt,
# Samba or NFS server, so the module's failure lines are expected here: they
# are marked, so that a search of a passing log for failures finds them so.
sed -E -e '/ (failure|serious) /s/^/(expected in this root: no disks, no servers) /' \
  -e 's/^/    | /' "$log/status" 2>/dev/null | head -60
if grep -qF "$workdir" "$log/help" 2>/dev/null; then
  check "nkhost defaults to the installed module and working directory" nkhost_defaults
fi
check "the installed nkhost passes the installed host check" nkhost_host_check
check "a purge removes the packages' files and the module's saved status" purge_cleans_up
