# nksmb.awk - smb.conf as Samba reads it, in one pass of awk: the readings
# and the merge of nksmb.sh (see nksmb-full.sh for what each one does and for
# how the file is read). Run with LC_ALL=C:
#
#   awk -v op=readconfig -f nksmb.awk SMB.CONF
#   awk -v op=readcomments -f nksmb.awk SMB.CONF
#   awk -v op=merge -v nonl=0|1 -f nksmb.awk SMB.CONF SMB.CONF.NK
#
# (the files are read as named, never taken for assignments). merge prints
# the live file with the module's sections of SMB.CONF.NK merged in;
# nonl=1 when the live file's last line has no line feed (awk cannot tell),
# which the merged file then keeps when it ends with that line.

# ---------------------------------------------------------------- names

# collapse(s): every run of white space one blank, none at either end.
function collapse(s) {
  gsub(/[[:space:]]+/, " ", s)
  sub(/^ /, "", s)
  sub(/ $/, "", s)
  return s
}

# squeeze(s): s in lower case without any white space; two parameter names
# name the same parameter when they squeeze alike.
function squeeze(s) {
  gsub(/[[:space:]]+/, "", s)
  return tolower(s)
}

function trim(s) {
  sub(/^[[:space:]]+/, "", s)
  sub(/[[:space:]]+$/, "", s)
  return s
}

# section_id(name): any spelling of "global" or "globals" is "global"; any
# other name counts in lower case with its white space collapsed.
function section_id(name, sq) {
  sq = squeeze(name)
  if (sq == "global" || sq == "globals") return "global"
  return tolower(collapse(name))
}

function owned(id) {
  return id == "global" || id ~ /^disk[0-9]+\.[0-9]+$/
}

# ---------------------------------------------------------------- reading

# parse(p, n): the n lines L[1..n] as Samba reads them, one item per logical
# line into p's arrays (p is "n" for smb.conf.nk, "l" for the live file):
#   KIND[p,k]   H header, S setting, I include line, O anything else
#   FIRST[p,k], LEN[p,k]   its lines; BLOCK[p,k] its block (0: before any
#   header); NAME[p,k] a header's name collapsed; KEY, SQ, VAL, INDENT a
#   setting's name as written, squeezed, its value collapsed, its indentation
#   ITEMS[p] the number of items; BLID[p,b] the section of block b
function parse(p, n,    at, k, b, line, name, joined, len, j, rest, eq, key, sq, indent) {
  k = 0
  b = 0
  BLID[p, 0] = "global"
  at = 1
  while (at <= n) {
    line = L[at]
    k++
    FIRST[p, k] = at
    BLOCK[p, k] = b
    if (line ~ /^[[:space:]]*\[[^]]*\]/) {
      name = line
      sub(/^[[:space:]]*\[/, "", name)
      name = substr(name, 1, index(name, "]") - 1)
      BLID[p, ++b] = section_id(name)
      BLOCK[p, k] = b
      KIND[p, k] = "H"
      NAME[p, k] = collapse(name)
      LEN[p, k] = 1
      at++
      continue
    }
    if (line ~ /^[[:space:]]*([#;]|$)/) {
      KIND[p, k] = "O"
      LEN[p, k] = 1
      at++
      continue
    }
    # A final backslash joins the next line (not after the last one).
    joined = line
    j = at
    while (L[j] ~ /\\[[:space:]]*$/ && j < n) {
      j++
      sub(/\\[^\\]*$/, "", joined)
      joined = joined L[j]
    }
    len = j - at + 1
    LEN[p, k] = len
    KIND[p, k] = "O"
    eq = index(joined, "=")
    if (eq > 0) {
      match(joined, /^[[:space:]]*/)
      indent = substr(joined, 1, RLENGTH)
      key = trim(substr(joined, RLENGTH + 1, eq - RLENGTH - 1))
      sq = squeeze(key)
      if (sq != "" && substr(key, 1, 1) != "[") {
        KIND[p, k] = sq == "include" ? "I" : "S"
        KEY[p, k] = key
        SQ[p, k] = sq
        VAL[p, k] = collapse(substr(joined, eq + 1))
        INDENT[p, k] = indent
      }
    }
    at += len
  }
  ITEMS[p] = k
}

# sections(p, only_owned): what Samba makes of the items: each section once,
# in the order of its first header (global first when settings stand before
# any header), under the name its first header gives it; in it each
# parameter once, in the order of its first setting, with the value of its
# last one.
#   SECTIONS, ORDER[i]: ids; SNAME[id]; SCOUNT[id], SENTRY[id,i]: entries;
#   SAT[id,sq]: entry; EKEY[e], ESQ[e], EVAL[e]: the name as first written,
#   squeezed, the value that counts
function sections(p, only_owned,    k, id, at) {
  SECTIONS = 0
  ENTRIES = 0
  for (k = 1; k <= ITEMS[p]; k++) {
    if (KIND[p, k] != "H" && KIND[p, k] != "S") continue
    id = BLID[p, BLOCK[p, k]]
    if (only_owned && !owned(id)) continue
    if (!(id in SNAME)) {
      ORDER[++SECTIONS] = id
      SNAME[id] = KIND[p, k] == "H" ? NAME[p, k] : "global"
      SCOUNT[id] = 0
    }
    if (KIND[p, k] != "S") continue
    if (!((id, SQ[p, k]) in SAT)) {
      at = ++ENTRIES
      SAT[id, SQ[p, k]] = at
      SENTRY[id, ++SCOUNT[id]] = at
      EKEY[at] = KEY[p, k]
      ESQ[at] = SQ[p, k]
    }
    EVAL[SAT[id, SQ[p, k]]] = VAL[p, k]
  }
}

function read_file(file,    n, line) {
  n = 0
  while ((getline line < file) > 0) L[++n] = line
  close(file)
  return n
}

function readconfig(n,    i, j, id, e) {
  parse("l", n)
  sections("l", 0)
  for (i = 1; i <= SECTIONS; i++) {
    id = ORDER[i]
    printf "[%s]\n", SNAME[id]
    for (j = 1; j <= SCOUNT[id]; j++) {
      e = SENTRY[id, j]
      printf "%s = %s\n", collapse(EKEY[e]), EVAL[e]
    }
  }
}

function readcomments(n,    i) {
  for (i = 1; i <= n; i++) {
    if (L[i] ~ /^[[:space:]]*[#;]/) printf "%d:%s\n", i, L[i]
  }
}

# ---------------------------------------------------------------- merging

function out_add(line) {
  OUT[++OUTN] = line
  OUT_NONL = 0
}

# out_item(k): the lines of the live item k as they stand.
function out_item(k,    i, first, len) {
  first = FIRST["l", k]
  len = LEN["l", k]
  for (i = first; i < first + len; i++) out_add(L[i])
  if (nonl && first + len - 1 == LINES) OUT_NONL = 1
}

# add_missing(id, indent): the settings of smb.conf.nk's section id that the
# live section lacks.
function add_missing(id, indent,    j, e) {
  for (j = 1; j <= SCOUNT[id]; j++) {
    e = SENTRY[id, j]
    if (!((id, ESQ[e]) in LLAST)) out_add(indent EKEY[e] " = " EVAL[e])
  }
}

# Whether section id of smb.conf.nk has settings the live section lacks.
function has_missing(id,    j) {
  for (j = 1; j <= SCOUNT[id]; j++) {
    if (!((id, ESQ[SENTRY[id, j]]) in LLAST)) return 1
  }
  return 0
}

function merge(    n, k, id, kind, action, at, i) {
  # The module's sections, from smb.conf.nk.
  n = read_file(FILENAME_NK)
  parse("n", n)
  sections("n", 1)
  delete L
  LINES = read_file(FILENAME_LIVE)
  parse("l", LINES)
  # Where each owned section of the live file stands: LLAST[id,sq] = the item
  # of the key's last setting, LHAS[id] when it holds a setting, LEND[id] =
  # the item after which new settings go (its last block's last setting, or
  # that block's header: new settings go before any include that follows),
  # LINDENT[id] = that setting's indentation.
  for (k = 1; k <= ITEMS["l"]; k++) {
    id = BLID["l", BLOCK["l", k]]
    if (!owned(id)) continue
    if (KIND["l", k] == "H") {
      LEND[id] = k
      LINDENT[id] = "\t"
    } else if (KIND["l", k] == "S") {
      LHAS[id] = 1
      LLAST[id, SQ["l", k]] = k
      LEND[id] = k
      LINDENT[id] = INDENT["l", k]
    }
  }
  OUTN = 0
  OUT_NONL = 0
  for (k = 1; k <= ITEMS["l"]; k++) {
    id = BLID["l", BLOCK["l", k]]
    kind = KIND["l", k]
    action = "keep"
    if (!owned(id) || (!("global" in SNAME) && id == "global")) {
      # not the module's, or a [global] it did not write: as it stands
    } else if (!(id in SNAME)) {
      # A share the module read and left out: its header, settings and
      # include lines go; a section it never saw (no settings) stays.
      if ((id in LHAS) && kind != "O") action = "drop"
    } else if (kind == "S") {
      if (!((id, SQ["l", k]) in SAT)) {
        action = "drop"
      } else {
        at = SAT[id, SQ["l", k]]
        if (LLAST[id, SQ["l", k]] == k && EVAL[at] != VAL["l", k]) action = "rewrite"
      }
    }
    if (action == "keep") out_item(k)
    else if (action == "rewrite") out_add(INDENT["l", k] KEY["l", k] " = " EVAL[at])
    if ((id in SNAME) && (id in LEND) && LEND[id] == k && owned(id)) add_missing(id, LINDENT[id])
  }
  # Owned sections of smb.conf.nk that the live file lacks, at the end.
  for (i = 1; i <= SECTIONS; i++) {
    id = ORDER[i]
    if (id in LEND) continue
    if (has_missing(id)) {
      out_add("[" SNAME[id] "]")
      add_missing(id, "\t")
    }
  }
  for (i = 1; i < OUTN; i++) print OUT[i]
  if (OUTN > 0) printf(OUT_NONL ? "%s" : "%s\n", OUT[OUTN])
}

BEGIN {
  FILENAME_LIVE = ARGV[1]
  FILENAME_NK = ARGV[2]
  ARGC = 1
  if (op == "readconfig") readconfig(read_file(FILENAME_LIVE))
  else if (op == "readcomments") readcomments(read_file(FILENAME_LIVE))
  else if (op == "merge") merge()
  else {
    printf "nksmb.awk: unknown operation: %s\n", op > "/dev/stderr"
    exit 2
  }
}
