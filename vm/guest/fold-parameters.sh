#!/bin/bash
# fold-parameters.sh DIR: copies nkhost's status tables from standard input
# to standard output, but a parameter block ("  tgt parameters:", "  Samba
# parameters:" and the indented lines under it) of more than one line that
# is the same as the last one shown of its name is one line instead. DIR keeps the blocks shown, from
# one call to the next (the demo's commands are separate nkhost runs).
dir=$1
mkdir -p "$dir" || exit 1

# shown NAME TEXT: the block, or one line when it is the one shown last.
shown() {
  local file=$dir/$1 text=$2
  if [[ $text == *$'\n'* && -f $file && "$(<"$file")" == "$text" ]]; then
    printf '  %s parameters: unchanged, as shown above\n' "$1"
  else
    printf '%s\n' "$text"
    printf '%s\n' "$text" >"$file"
  fi
}

name='' block=''
while IFS= read -r line || [[ -n $line ]]; do
  if [[ -n $name && $line == "    "* ]]; then
    block+=$'\n'$line
    continue
  fi
  [[ -z $name ]] || shown "$name" "$block"
  name='' block=''
  if [[ $line =~ ^\ \ ([A-Za-z]+)\ parameters: ]]; then
    name=${BASH_REMATCH[1]} block=$line
    continue
  fi
  printf '%s\n' "$line"
done
[[ -z $name ]] || shown "$name" "$block"
