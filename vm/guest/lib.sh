# shellcheck shell=bash
# Helpers for the checks that run inside the virtual storage server.
# Sourced by the guest scripts; runs as root inside the VM.
#
# Every check prints "ok - NAME" or "FAIL - NAME" followed by what it
# expected and what it saw, and appends "pass NAME" or "fail NAME" to
# $NKVM_CHECKS on the results share, where vm/test.sh counts them (the file
# outlives reboots of the VM).

NKVM_PROJECT=${NKVM_PROJECT:-/mnt/project}
NKVM_RESULTS=${NKVM_RESULTS:-/mnt/results}
NKVM_BUILD=${NKVM_BUILD:-$NKVM_PROJECT/build-vm}
NKVM_CHECKS=${NKVM_CHECKS:-$NKVM_RESULTS/checks.txt}
NKVM_STATE=${NKVM_STATE:-/var/lib/nkvm}
NK_WORKDIR=${NK_WORKDIR:-/var/lib/networkstorage}
NK_HOST=${NK_HOST:-$NKVM_BUILD/nkhost/nkhost}
NK_MODULE=${NK_MODULE:-$NKVM_BUILD/libnetworkstorage.so}
NK_LOG=${NK_LOG:-$NKVM_RESULTS/module.log}
mkdir -p "$NKVM_STATE"

section() { printf '\n### %s (%s)\n' "$*" "$(date +%T)"; }

pass() {
  echo "ok - $1"
  echo "pass $1" >>"$NKVM_CHECKS"
}

# fail NAME [DETAIL...]: records the failure and returns 1, like every
# expect_ helper whose check failed.
fail() {
  local name=$1
  shift
  echo "FAIL - $name"
  local line
  for line in "$@"; do
    printf '%s\n' "$line" | sed 's/^/    /'
  done
  echo "fail $name" >>"$NKVM_CHECKS"
  return 1
}

# expect_eq NAME EXPECTED SEEN
expect_eq() {
  if [[ "$2" == "$3" ]]; then
    pass "$1"
  else
    fail "$1" "expected: $2" "saw:      $3"
  fi
}

# expect_match NAME REGEX SEEN (extended regular expression, one line of SEEN
# must match it)
expect_match() {
  if grep -Eq -- "$2" <<<"$3"; then
    pass "$1"
  else
    fail "$1" "expected a line matching: $2" "saw:" "$3"
  fi
}

# expect_no_match NAME REGEX SEEN
expect_no_match() {
  if grep -Eq -- "$2" <<<"$3"; then
    fail "$1" "expected no line matching: $2" "saw:" "$3"
  else
    pass "$1"
  fi
}

# expect_ok NAME COMMAND...: the command exits 0
expect_ok() {
  local name=$1
  shift
  local output status
  output=$("$@" 2>&1)
  status=$?
  if ((status == 0)); then
    pass "$name"
  else
    fail "$name" "expected: '$*' to succeed" "saw: exit $status" "$output"
  fi
}

# expect_fails NAME COMMAND...: the command exits non-zero
expect_fails() {
  local name=$1
  shift
  local output status
  output=$("$@" 2>&1)
  status=$?
  if ((status != 0)); then
    pass "$name"
  else
    fail "$name" "expected: '$*' to fail" "saw: exit 0" "$output"
  fi
}

# The reference host with the module, in the module's working directory.
# Log lines go to $NK_LOG (those of level $NK_LOG_LEVEL and above; 0 adds
# every program the module runs); documents to standard output.
NK_LOG_LEVEL=${NK_LOG_LEVEL:-25}
nk() {
  "$NK_HOST" --module "$NK_MODULE" --workdir "$NK_WORKDIR" --log-file "$NK_LOG" \
    --log-level "$NK_LOG_LEVEL" --timeout 600 "$@"
}

# nk_step NAME ARGUMENTS...: runs one nkhost command as a check of its own
# (it must exit 0); its output is kept in $NK_OUTPUT.
NK_OUTPUT=
nk_step() {
  local name=$1
  shift
  echo "+ nkhost $*" >>"$NK_LOG"
  local status
  NK_OUTPUT=$(nk "$@" 2>&1)
  status=$?
  if ((status == 0)); then
    pass "$name"
    return 0
  fi
  fail "$name" "expected: nkhost $* to exit 0" "saw: exit $status" "$NK_OUTPUT"
  return 1
}

# The full status document that the module reports now (one line of XML;
# only the full status carries ISCSIPort, the per-operation ones do not).
status_xml() {
  nk --raw status 2>/dev/null | grep -F ' ISCSIPort=' | tail -n1
}

# xml_elements XML NAME: every element NAME of the document, one a line.
xml_elements() {
  grep -oE "<$2( [^>]*)?/?>" <<<"$1"
}

# xml_attr ELEMENT NAME: the value of attribute NAME of one element.
xml_attr() {
  sed -nE "s/.* $2=\"([^\"]*)\".*/\\1/p" <<<"$1"
}

# status_disk XML SLOT: the Disk element of slot SLOT (empty when absent).
status_disk() {
  xml_elements "$1" Disk | grep -E " ID=\"$2\"" | head -n1
}

# status_volume XML SLOT VOLUME: the Volume element of that volume.
status_volume() {
  xml_elements "$1" Volume | grep -E " ID=\"$3\"" | grep -E " Disk=\"$2\"" | head -n1
}

# expect_same_xml NAME EXPECTED SEEN: two documents, equal; a difference is
# shown as a diff with one element a line.
expect_same_xml() {
  if [[ "$2" == "$3" ]]; then
    pass "$1"
    return 0
  fi
  fail "$1" "expected the first document, saw the second:" \
    "$(diff <(printf '%s\n' "${2//></>$'\n'<}") <(printf '%s\n' "${3//></>$'\n'<}"))"
  return 1
}

# wait_for SECONDS COMMAND...: retries the command every half second.
wait_for() {
  local limit=$(($(date +%s) + $1))
  shift
  while ! "$@" >/dev/null 2>&1; do
    (($(date +%s) < limit)) || return 1
    sleep 0.5
  done
}

# Lines of file A that are missing from file B, or out of their order there
# (A's lines must appear in B as a subsequence). Prints nothing when A is kept.
lines_not_kept() {
  awk 'NR == FNR { want[++n] = $0; next }
       i < n && $0 == want[i + 1] { i++ }
       END { for (k = i + 1; k <= n; k++) print want[k] }' "$1" "$2"
}

# The module's working directory: scripts/ from the project, the rest local.
prepare_workdir() {
  mkdir -p "$NK_WORKDIR"
  ln -sfn "$NKVM_PROJECT/scripts" "$NK_WORKDIR/scripts"
}

# A long-lived module session: nkhost serve, fed through a pipe. Commands sent
# with nk_serve run in the same loaded module, one after the other, which
# spares the module's start-up between steps that need no restart.
NK_SERVE_PID=
NK_SERVE_OUT=$NKVM_STATE/serve.out
nk_serve_start() {
  local pipe=$NKVM_STATE/serve.in
  rm -f "$pipe"
  mkfifo "$pipe"
  : >"$NK_SERVE_OUT"
  echo "+ nkhost serve" >>"$NK_LOG"
  # nkhost itself in the background (not the nk function, whose subshell
  # would take the signal of nk_serve_stop and leave nkhost running).
  "$NK_HOST" --module "$NK_MODULE" --workdir "$NK_WORKDIR" --log-file "$NK_LOG" \
    --log-level "$NK_LOG_LEVEL" --timeout 600 --raw serve <"$pipe" >>"$NK_SERVE_OUT" 2>&1 &
  NK_SERVE_PID=$!
  exec 8>"$pipe"
  wait_for 300 grep -q '^nkhost: serving' "$NK_SERVE_OUT"
}

nk_serve_stop() {
  [[ -n "$NK_SERVE_PID" ]] || return 0
  kill -TERM "$NK_SERVE_PID" 2>/dev/null
  wait "$NK_SERVE_PID" 2>/dev/null
  exec 8>&-
  NK_SERVE_PID=
  # No module may outlive its session: two at once would race on the files.
  if pgrep -x nkhost >/dev/null; then
    fail "the module session ended" "saw: nkhost still running: $(pgrep -a -x nkhost)"
  fi
}

# nk_serve_send COMMAND-LINE: runs one command in the session, as no check
# of its own: its exit code goes to $NK_SERVE_CODE ("none" when it did not end
# within $NK_SERVE_LIMIT seconds or the session ended), what it printed to
# $NK_OUTPUT.
NK_SERVE_LIMIT=${NK_SERVE_LIMIT:-900}
NK_SERVE_CODE=
nk_serve_send() {
  local line=$1
  local start
  start=$(($(wc -l <"$NK_SERVE_OUT") + 1))
  echo "+ nkhost (serve) $line" >>"$NK_LOG"
  printf '%s\n' "$line" >&8
  local limit=$(($(date +%s) + NK_SERVE_LIMIT)) code=
  while :; do
    code=$(tail -n +"$start" "$NK_SERVE_OUT" | sed -n 's/^nkhost: exit code \([0-9]*\)$/\1/p' | head -n1)
    [[ -n "$code" ]] && break
    if (($(date +%s) > limit)) || ! kill -0 "$NK_SERVE_PID" 2>/dev/null; then
      code=none
      break
    fi
    sleep 0.5
  done
  NK_OUTPUT=$(tail -n +"$start" "$NK_SERVE_OUT" | sed '/^nkhost: exit code /q')
  NK_SERVE_CODE=$code
}

# nk_serve NAME COMMAND-LINE: runs one command in the session as a check of
# its own (it must end with exit code 0); what it printed is kept in
# $NK_OUTPUT.
nk_serve() {
  local name=$1 line=$2
  nk_serve_send "$line"
  if [[ "$NK_SERVE_CODE" == 0 ]]; then
    pass "$name"
    return 0
  fi
  fail "$name" "expected: '$line' to end with exit code 0" "saw: exit code $NK_SERVE_CODE" \
    "$(grep -v '^<' <<<"$NK_OUTPUT")"
  return 1
}

# The full status document of the session, asked for now. nkhost prints a
# full status only when it differs from the one it printed last, so the
# answer is the last one in the session's output.
serve_status_xml() {
  nk_serve "status answered" status >&2
  grep -F ' ISCSIPort=' "$NK_SERVE_OUT" | tail -n1
}

# The full status of the session as serve_status_xml gives it, asked for as
# no check of its own (empty when the module did not answer).
serve_status_quiet() {
  nk_serve_send status
  [[ "$NK_SERVE_CODE" == 0 ]] || return 1
  grep -F ' ISCSIPort=' "$NK_SERVE_OUT" | tail -n1
}

# runner_request TEXT: hands a request to the runner outside the VM (vm/run.sh:
# pull SLOT, plug SLOT BUS SIZE, replug SLOT, cut FILE DELAY REGEX, uncut,
# query) and prints its answer, which begins with "ok", "armed" or "refused".
runner_request() {
  rm -f "$NKVM_RESULTS/runner.reply"
  printf '%s\n' "$1" >"$NKVM_RESULTS/runner.request.tmp"
  mv "$NKVM_RESULTS/runner.request.tmp" "$NKVM_RESULTS/runner.request"
  if ! wait_for 120 test -f "$NKVM_RESULTS/runner.reply"; then
    echo "refused: no answer from the runner"
    return 1
  fi
  cat "$NKVM_RESULTS/runner.reply"
}
