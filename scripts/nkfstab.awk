# nkfstab.awk - the reading and the merge of /etc/fstab of
# networkstorage_nkfstab.sh, in one pass of awk (see
# networkstorage_nkfstab-full.sh for what an entry is, why the reading keeps a
# list of what it saw and how the merge keeps what the module does not own).
# Run with LC_ALL=C; the files are read as named, never taken for
# assignments:
#
#   awk -f nkfstab.awk FSTAB MOUNTS KNOWN [LIST]
#
# prints the entries of FSTAB as written, one per line, and exits 0 when KNOWN
# already lists the owned mount points that MOUNTS shows mounted. Otherwise
# (or when the mount table cannot be read) it exits 3: with LIST, after
# writing the new list to LIST and printing the entries; without, printing
# nothing (the front end then hands the reading to the bash part).
#
#   awk -v op=entry -f nkfstab.awk LINE
#
# exits 0 when LINE is an entry, 1 when it is not.
#
#   awk -v op=merge -v mark=MARK -f nkfstab.awk FSTAB FSTAB.NK KNOWN OUT
#
# writes FSTAB with the owned entries of FSTAB.NK merged in to OUT and prints
# the numbers (from 0) of OUT's lines taken from FSTAB.NK, one per line; a
# line of FSTAB.NK that is no entry is printed instead, and the exit code is 4.
# A line of FSTAB.NK that starts with MARK withdraws the mount point after it
# (every owned entry of it goes, seen or not, unless FSTAB.NK holds one).

# entry(line): true for an entry; sets F (its fields), MP (its mount point
# as written, without trailing slashes) and ENTRY (the line without the
# carriage return of a CRLF line end, which is no part of the entry).
function entry(line,    blanks, n, i) {
  sub(/\r$/, "", line)
  ENTRY = line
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

# slurp(file): the whole text of file (SLURPED is 0 when it cannot be read).
function slurp(file,    text, part, n, rs) {
  rs = RS
  RS = "\001"
  text = ""
  n = 0
  SLURPED = 1
  while ((status = (getline part < file)) > 0) text = text (n++ ? "\001" : "") part
  if (status < 0) SLURPED = 0
  close(file)
  RS = rs
  return text
}

# lines(text, a): a[1..n] = the lines of text; NONL = 1 when the last one has
# no line feed. Returns n.
function lines(text, a,    n) {
  NONL = 0
  if (text == "") return 0
  n = split(text, a, "\n")
  if (a[n] == "") n--
  else NONL = 1
  return n
}

function read_fstab(    line, status, w, mp, out, seen, current) {
  if (listfile != "") printf "" > listfile
  # The mount table: which mount points are mounted.
  while ((status = (getline line < mounts)) > 0) {
    split(line, w, /[ \t]+/)
    mp = line ~ /^[ \t]/ ? w[3] : w[2]
    if (mp != "") mounted[mp] = 1
  }
  if (status < 0) {
    if (listfile == "") exit 3
    delete mounted
  }
  close(mounts)
  out = ""
  seen = ""
  while ((getline line < fstab) > 0) {
    if (!entry(line)) continue
    out = out ENTRY "\n"
    if (owned(MP) && (F[2] in mounted)) seen = seen MP "\n"
  }
  close(fstab)
  # The list as it stands, byte for byte.
  current = slurp(known)
  if (SLURPED && current == seen) {
    printf "%s", out
    exit 0
  }
  if (listfile == "") exit 3
  printf "%s", seen > listfile
  close(listfile)
  printf "%s", out
  exit 3
}

function merge(    n, i, line, nk_n, NKL, LIVE, known_n, KL, order_n, ORDER, mp, verbatim, outn, OUT,
                   out_nonl, last) {
  # The owned entries of fstab.nk, the last line of a mount point counting.
  nk_n = lines(slurp(nkfile), NKL)
  for (i = 1; i <= nk_n; i++) {
    if (mark != "" && index(NKL[i], mark) == 1) {
      WITHDRAWN[substr(NKL[i], length(mark) + 1)] = 1
      continue
    }
    if (!entry(NKL[i])) {
      print NKL[i]
      exit 4
    }
    if (!owned(MP)) continue
    if (!(MP in TLINE)) ORDER[++order_n] = MP
    TLINE[MP] = NKL[i]
    TFIELDS[MP] = F[1] " " F[4]
  }
  # What the module saw at its last reading (a last line without a line feed
  # is not read, as the shell reads the list).
  known_n = lines(slurp(known), KL)
  if (NONL) known_n--
  for (i = 1; i <= known_n; i++) if (KL[i] != "") KNOWN[KL[i]] = 1
  n = lines(slurp(fstab), LIVE)
  # The owned entries of each mount point fstab.nk holds: the first, and
  # whether the last one (the module's reading) is what fstab.nk wants.
  for (i = 1; i <= n; i++) {
    if (!entry(LIVE[i]) || !owned(MP) || !(MP in TLINE)) continue
    if (!(MP in FIRSTAT)) FIRSTAT[MP] = i
    if (TFIELDS[MP] == F[1] " " F[4]) SAME[MP] = 1
    else delete SAME[MP]
  }
  outn = 0
  out_nonl = 0
  for (i = 1; i <= n; i++) {
    line = LIVE[i]
    verbatim = 1
    if (entry(line) && owned(MP)) {
      if (MP in TLINE) {
        EMITTED[MP] = 1
        if (!(MP in SAME)) {
          verbatim = 0
          if (i == FIRSTAT[MP]) {
            print outn
            OUT[++outn] = TLINE[MP]
            out_nonl = 0
          }
        }
      } else if (MP in KNOWN || MP in WITHDRAWN) {
        verbatim = 0  # the module saw this line and left it out, or withdrew it
      }
    }
    if (verbatim) {
      OUT[++outn] = line
      out_nonl = i == n && NONL
    }
  }
  for (i = 1; i <= order_n; i++) {
    mp = ORDER[i]
    if (mp in EMITTED) continue
    print outn
    OUT[++outn] = TLINE[mp]
    out_nonl = 0
  }
  for (i = 1; i < outn; i++) print OUT[i] > outfile
  if (outn > 0) printf(out_nonl ? "%s" : "%s\n", OUT[outn]) > outfile
  if (outn == 0) printf "" > outfile
  close(outfile)
}

BEGIN {
  ARGC = 1
  if (op == "merge") {
    fstab = ARGV[1]
    nkfile = ARGV[2]
    known = ARGV[3]
    outfile = ARGV[4]
    merge()
  } else if (op == "entry") {
    exit !entry(ARGV[1])
  } else {
    fstab = ARGV[1]
    mounts = ARGV[2]
    known = ARGV[3]
    listfile = ARGV[4]
    read_fstab()
  }
}
