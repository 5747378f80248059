# shellcheck shell=bash
# Checks shared by the scenarios of the virtual storage server: the real
# clients (smbclient, the NFS client, the iSCSI initiator), what the system
# itself says (testparm, exportfs, tgtadm, the mount table, parted) and the
# site's own configuration lines that the module must keep. Sourced after
# lib.sh.
client=/mnt/client
mkdir -p "$client"

slot_device() { readlink -f "/dev/disk/by-slot/$1"; }
share_param() { testparm -s --section-name="$1" --parameter-name="$2" 2>/dev/null; }
global_param() { testparm -s --parameter-name="$1" 2>/dev/null; }
fstab_has() { awk -v m="$1" '$1 !~ /^#/ && $2 == m { found = 1 } END { exit !found }' /etc/fstab; }
mounted() { findmnt -n "$1" >/dev/null; }
exported() { exportfs -v | awk '{ print $1 }' | grep -qx "$1"; }

# The target name that tgtd serves for a slot and volume, and its tid.
target_name() {
  tgtadm --lld iscsi --mode target --op show |
    sed -nE "s/^Target [0-9]+: (iqn\.vozizoduvivod:disk$1\.vol$2\..*)$/\\1/p" | head -n1
}
target_tid() {
  tgtadm --lld iscsi --mode target --op show |
    sed -nE "s/^Target ([0-9]+): iqn\.vozizoduvivod:disk$1\.vol$2\..*$/\\1/p" | head -n1
}
target_block() {
  tgtadm --lld iscsi --mode target --op show | awk -v t="$1" '
    /^Target / { on = ($3 == t) } on { print }'
}

iscsi_forget() {
  iscsiadm -m node -T "$1" -p 127.0.0.1 --logout >/dev/null 2>&1
  iscsiadm -m node -o delete -T "$1" >/dev/null 2>&1
}

# iscsi_use NAME IQN: discovers the target from 127.0.0.1, logs in, writes a
# pattern to the LUN's block device, reads it back and logs out.
iscsi_use() {
  local name=$1 iqn=$2
  iscsi_forget "$iqn"
  local found
  found=$(iscsiadm -m discovery -t sendtargets -p 127.0.0.1 2>&1)
  expect_match "$name: discovery lists the target" " $iqn\$" "$found"
  local output
  output=$(iscsiadm -m node -T "$iqn" -p 127.0.0.1 --login 2>&1)
  if ! expect_match "$name: login from 127.0.0.1" "successful" "$output"; then
    iscsi_forget "$iqn"
    return 1
  fi
  local link=/dev/disk/by-path/ip-127.0.0.1:3260-iscsi-$iqn-lun-1
  udevadm settle
  if wait_for 30 test -b "$link"; then
    pass "$name: the LUN appears as a block device"
    head -c 1048576 /dev/urandom >"$NKVM_STATE/lun.pattern"
    dd if="$NKVM_STATE/lun.pattern" of="$link" bs=1M count=1 oflag=direct status=none
    dd if="$link" of="$NKVM_STATE/lun.back" bs=1M count=1 iflag=direct status=none
    expect_ok "$name: a written pattern reads back" cmp "$NKVM_STATE/lun.pattern" "$NKVM_STATE/lun.back"
  else
    fail "$name: the LUN appears as a block device" "expected: $link" "saw: $(ls /dev/disk/by-path 2>&1)"
  fi
  iscsi_forget "$iqn"
}

# Samba: put a file as the share's user and read it back.
smb_roundtrip() {
  local name=$1 share=$2 file=$3
  rm -f "$NKVM_STATE/smb.back"
  local output
  output=$(cd "$NKVM_STATE" && smbclient "//127.0.0.1/$share" -U admin%qwpt7319 \
    -c "put $(basename "$file") $(basename "$file"); get $(basename "$file") smb.back" 2>&1)
  if cmp -s "$file" "$NKVM_STATE/smb.back"; then
    pass "$name: smbclient as admin writes a file and reads it back"
  else
    fail "$name: smbclient as admin writes a file and reads it back" "saw:" "$output"
  fi
}

nfs_mount() { timeout 120 mount -t nfs -o soft,timeo=100 "127.0.0.1:$1" "$client"; }

# Lines of a smb.conf that the module does not own: everything outside the
# [global] section and the module's shares [disk<slot>.<volume>].
smb_unmanaged() {
  awk '/^[[:space:]]*\[/ { s = tolower($0); gsub(/[[:space:]\[\]]/, "", s); skip = (s == "global" || s ~ /^disk[0-9]+\.[0-9]+$/) }
       !skip { print }' "$1"
}

check_unmanaged_kept() {
  local when=$1 missing
  missing=$(lines_not_kept "$NKVM_STATE/fstab.orig" /etc/fstab)
  expect_eq "$when: every unmanaged fstab line kept in order" "" "$missing"
  missing=$(lines_not_kept "$NKVM_STATE/exports.orig" /etc/exports)
  expect_eq "$when: every unmanaged exports line kept in order" "" "$missing"
  smb_unmanaged "$NKVM_STATE/smb.conf.orig" >"$NKVM_STATE/smb.unmanaged.orig"
  smb_unmanaged /etc/samba/smb.conf >"$NKVM_STATE/smb.unmanaged.now"
  missing=$(lines_not_kept "$NKVM_STATE/smb.unmanaged.orig" "$NKVM_STATE/smb.unmanaged.now")
  expect_eq "$when: every unmanaged smb.conf line kept in order" "" "$missing"
  expect_no_match "$when: the module leaves the site share [public] alone" \
    "removing samba share 'public'" "$(cat "$NK_LOG" 2>/dev/null)"
}

# The root disk's partition table and the identity of its filesystem.
root_table() {
  parted -sm /dev/disk/by-slot/1 unit B print 2>&1
  blkid -o export /dev/disk/by-slot/1-part1 2>&1 | grep -E '^(UUID|LABEL|TYPE|PARTUUID)='
}

check_root_untouched() {
  expect_eq "$1: the root disk's partition table is untouched" "$(cat "$NKVM_STATE/root.table")" \
    "$(root_table)"
  expect_eq "$1: the root filesystem is still on slot 1" /dev/vda1 "$(findmnt -n -o SOURCE /)"
}

# A status document without the kernel's device names of disks and volumes.
without_device_names() {
  sed -E 's# Name="/dev/[^"]*"##g' <<<"$1"
}

tally() {
  local failed
  failed=$(grep -c '^fail ' "$NKVM_CHECKS" 2>/dev/null)
  ((${failed:-0} == 0))
}

# Site configuration that the module does not manage, to be kept through
# all its rewrites.
add_fixture_lines() {
  mkdir -p /srv/public /srv/scratch
  cat >>/etc/fstab <<'EOF'
# site scratch space, not managed by the storage module
tmpfs	/srv/scratch	tmpfs	noauto,size=16m	0	0
EOF
  cat >>/etc/samba/smb.conf <<'EOF'

# site share, not managed by the storage module
[public]
   comment = Site files
   path = /srv/public
   read only = yes
EOF
  cat >>/etc/exports <<'EOF'
# site export, not managed by the storage module
/srv/public	127.0.0.3(ro,no_subtree_check)
EOF
  exportfs -ra
  systemctl reload smbd
  cp /etc/fstab "$NKVM_STATE/fstab.orig"
  cp /etc/exports "$NKVM_STATE/exports.orig"
  cp /etc/samba/smb.conf "$NKVM_STATE/smb.conf.orig"
}

# mounted_from NAME MOUNT-POINT DEVICE: the filesystem on MOUNT-POINT is the
# one on DEVICE now. Device numbers are compared, not names: a dead disk's
# mounts keep its device number, and a new disk cannot get it while they do.
mounted_from() {
  local name=$1 path=$2 device=$3
  expect_eq "$name" "$(lsblk -dno MAJ:MIN "$device" 2>&1 | xargs)" \
    "$(findmnt -n -o MAJ:MIN --mountpoint "$path" 2>&1 | xargs)"
}

# nfs_roundtrip NAME SLOT VOLUME: the NFS client mounts /nfsS.V, writes a file
# and reads it back, and the file is on the volume.
nfs_roundtrip() {
  local name=$1 slot=$2 volume=$3
  expect_ok "$name: mount -t nfs 127.0.0.1:/nfs$slot.$volume" nfs_mount "/nfs$slot.$volume" || return 1
  local text error
  text="written over NFS at $(date +%s.%N)"
  error=$(printf '%s\n' "$text" 2>&1 >"$client/nfs-check.txt")
  sync
  expect_eq "$name: the NFS client writes a file and reads it back" "$text" \
    "$(cat "$client/nfs-check.txt" 2>&1)${error:+ (write: $error)}"
  expect_eq "$name: the file is on the volume" "$text" "$(cat "/mnt/zorv/$slot.$volume/nfs-check.txt" 2>&1)"
  umount "$client"
}

# check_system_files WHEN: every system file the module writes passes its
# service's own validator, and the site's lines in them are kept.
check_system_files() {
  local when=$1 verify
  verify=$(findmnt --verify --tab-file /etc/fstab 2>&1)
  expect_no_match "$when: findmnt --verify parses every fstab line" \
    'parse error at line|(^|[^0-9])[1-9][0-9]* parse error' "$verify"
  # Sources and targets that are missing right now (a disk not there) are
  # no fault of the file.
  expect_eq "$when: findmnt --verify finds no error in fstab" "" \
    "$(grep -F '[E]' <<<"$verify" | grep -v 'unreachable on boot required')"
  expect_ok "$when: testparm -s accepts smb.conf" testparm -s
  expect_ok "$when: exportfs -ra accepts /etc/exports" exportfs -ra
  expect_ok "$when: tgt-admin's dry run accepts the targets configuration" tgt-admin --execute --pretend
  check_unmanaged_kept "$when"
}

# The number of lines in the module's log now (a mark for module_lines_since).
log_mark() { wc -l <"$NK_LOG" 2>/dev/null || echo 0; }

# lines_naming LEVEL MARK SLOT DEVICE: the module's lines of LEVEL (serious,
# progress, ...) after line MARK of its log that name the disk in SLOT by its
# slot number and by its whole-disk device (not one of its partitions).
lines_naming() {
  local level=$1 mark=$2 slot=$3 device=$4 line message
  tail -n +"$((mark + 1))" "$NK_LOG" 2>/dev/null | while IFS= read -r line; do
    [[ $line =~ ^[-0-9]+\ [0-9:.]+\ $level\ +module\  ]] || continue
    message=${line#*# }
    [[ $message =~ $device([^0-9a-z]|$) ]] || continue
    message=${message//$device/}
    [[ $message =~ (^|[^0-9])$slot([^0-9]|$) ]] && printf '%s\n' "$line"
  done
}

# serious_lines_naming MARK SLOT DEVICE: those of level 75.
serious_lines_naming() { lines_naming serious "$@"; }

# lun_on_device NAME DEVICE: the pattern that iscsi_use wrote through the
# target is on DEVICE (read through its page cache, which the target's
# writes share): a target still serving a disk that is gone fails this, even
# though what it writes reads back through it.
lun_on_device() {
  expect_ok "$1" cmp -n 1048576 "$NKVM_STATE/lun.pattern" "$2"
}
