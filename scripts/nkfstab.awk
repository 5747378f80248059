# nkfstab.awk - the reading of /etc/fstab of networkstorage_nkfstab.sh, in one
# pass of awk (see networkstorage_nkfstab-full.sh for what an entry is and
# why the reading keeps a list of what it saw). Run with LC_ALL=C:
#
#   awk -f nkfstab.awk FSTAB MOUNTS KNOWN
#
# (the files are read as named, never taken for assignments). Prints the
# entries of FSTAB as written, one per line, and exits 0 when KNOWN already
# lists the owned mount points that MOUNTS shows mounted; otherwise it prints
# nothing and exits 3: the list must be written (or the mount table cannot be
# read), which the bash part does, reading the files again.

# entry(line): true for an entry; sets F (its fields) and MP (its mount point
# as written, without trailing slashes).
function entry(line,    blanks, n, i) {
  blanks = line
  gsub(/\t/, " ", blanks)
  if (line ~ /^[[:space:]]*(#|$)/ || blanks ~ /[[:cntrl:]]/) return 0
  n = split(line, F, /[ \t\n]+/)
  # split() leaves an empty first field before leading blanks, and an empty
  # last one after trailing blanks.
  if (n > 0 && F[1] == "") {
    for (i = 1; i < n; i++) F[i] = F[i + 1]
    n--
  }
  if (n > 0 && F[n] == "") n--
  if (n < 4 || n > 6 || substr(F[1], 1, 1) == "#") return 0
  for (i = 1; i <= 4; i++) if (F[i] !~ /^([^\\]|\\040|\\011|\\134)*$/) return 0
  for (i = 5; i <= n; i++) if (F[i] !~ /^[0-9]+$/) return 0
  MP = F[2]
  while (MP ~ /.\/$/) sub(/\/$/, "", MP)
  return 1
}

function owned(mp) {
  return (length(mp) > 10 && substr(mp, 1, 10) == "/mnt/zorv/") || mp ~ /^\/nfs[0-9]+\.[0-9]+$/
}

BEGIN {
  fstab = ARGV[1]
  mounts = ARGV[2]
  known = ARGV[3]
  ARGC = 1
  # The mount table: which mount points are mounted.
  while ((status = (getline line < mounts)) > 0) {
    split(line, w, /[ \t]+/)
    mp = line ~ /^[ \t]/ ? w[3] : w[2]
    if (mp != "") mounted[mp] = 1
  }
  if (status < 0) exit 3
  close(mounts)
  out = ""
  seen = ""
  while ((getline line < fstab) > 0) {
    if (!entry(line)) continue
    out = out line "\n"
    if (owned(MP) && (F[2] in mounted)) seen = seen MP "\n"
  }
  close(fstab)
  # The list as it stands, byte for byte.
  current = ""
  have = 0
  while ((getline line < known) > 0) {
    have = 1
    current = current line "\n"
  }
  if (!have && (getline line < known) < 0) exit 3  # no list yet
  if (current != seen) exit 3
  printf "%s", out
}
