# shellcheck shell=bash
# QMP client of vm/run.sh: one connection to qemu's QMP socket, held open by
# a socat coprocess, one command at a time. Sourced by run.sh.
#
#   qmp_open SOCKET      connect (waits for qemu to create the socket) and
#                        leave the capabilities negotiation mode
#   qmp COMMAND [ARGS]   run COMMAND with ARGS (a JSON object); qemu's answer
#                        line goes to QMP_ANSWER, the status is 0 when it is
#                        a "return" (run it in the shell that opened the
#                        connection, not in a subshell)
#   qmp_drain            log the events that came meanwhile
#   qmp_close            end the connection
#
# Every line sent and received goes to $QMP_LOG.

QMP_LOG=${QMP_LOG:-/dev/null}
qmp_sequence=0
QMP_LINK_PID=
QMP_ANSWER=

qmp_open() {
  local socket=$1 line
  qmp_close
  local limit=$((SECONDS + 30))
  while [[ ! -S $socket ]]; do
    ((SECONDS < limit)) || return 1
    sleep 0.1
  done
  coproc QMP_LINK { exec socat - "UNIX-CONNECT:$socket" 2>/dev/null; }
  if ! read -r -t 30 -u "${QMP_LINK[0]}" line || [[ $line != *'"QMP"'* ]]; then
    qmp_close
    return 1
  fi
  echo "< $line" >>"$QMP_LOG"
  qmp qmp_capabilities
}

qmp() {
  local command=$1 arguments=${2:-}
  QMP_ANSWER="no QMP connection"
  [[ -n $QMP_LINK_PID && -n ${QMP_LINK[1]:-} ]] || return 1
  local id="nk$((++qmp_sequence))"
  local request="{\"execute\": \"$command\""
  [[ -n $arguments ]] && request+=", \"arguments\": $arguments"
  request+=", \"id\": \"$id\"}"
  echo "> $request" >>"$QMP_LOG"
  { printf '%s\n' "$request" 1>&"${QMP_LINK[1]}"; } 2>/dev/null || return 1
  local line
  QMP_ANSWER="no answer from qemu"
  while read -r -t 60 -u "${QMP_LINK[0]}" line; do
    echo "< $line" >>"$QMP_LOG"
    if [[ $line == *"\"id\": \"$id\""* ]]; then
      # shellcheck disable=SC2034 # read by the scripts that source this one
      QMP_ANSWER=$line
      [[ $line == '{"return"'* ]]
      return
    fi
  done
  return 1
}

qmp_drain() {
  [[ -n $QMP_LINK_PID && -n ${QMP_LINK[0]:-} ]] || return 0
  local line
  while read -r -t 0.01 -u "${QMP_LINK[0]}" line; do
    echo "< $line" >>"$QMP_LOG"
  done
  return 0
}

qmp_close() {
  if [[ -n $QMP_LINK_PID ]]; then
    kill "$QMP_LINK_PID" 2>/dev/null || true
    wait "$QMP_LINK_PID" 2>/dev/null || true
  fi
  QMP_LINK_PID=
  return 0
}
