#!/bin/bash
# Serves the commands that vm/demo.sh leaves on the results share, until it
# leaves the file "stop" there:
#   commands/N.sh   a bash script to run (as root, in /mnt/project)
#   commands/N.in   its standard input, when there is one (else /dev/null)
#   commands/N.out  its standard output, commands/N.err its error output,
#                   commands/N.rc its exit status, once it ended
results=${NKVM_RESULTS:-/mnt/results}
commands=$results/commands
mkdir -p "$commands"
while [[ ! -e "$results/stop" ]]; do
  for script in "$commands"/*.sh; do
    [[ -f "$script" ]] || continue
    id=${script%.sh}
    mv "$script" "$id.running"
    input=/dev/null
    [[ -f $id.in ]] && input=$id.in
    bash "$id.running" >"$id.out" 2>"$id.err" <"$input"
    status=$?
    sync
    echo "$status" >"$id.rc.tmp" && mv "$id.rc.tmp" "$id.rc"
  done
  sleep 0.3
done
rm -f "$results/stop"
exit 0
