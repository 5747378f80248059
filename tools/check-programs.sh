#!/usr/bin/env bash
# Keeps tools/programs.list, the programs the test command and the main job
# call, honest:
#
#   tools/check-programs.sh scripts     every program a script calls is in
#                                       the list, and every program in the
#                                       list is called (or names what calls
#                                       it)
#   tools/check-programs.sh installed   every program in the list is
#                                       installed (after install-deps.sh
#                                       with every option, in a fresh root)
#
# The scripts are the shell scripts below tools/, vm/, packaging/, fuzz/,
# tests/scripts/, nkhost/tests/ and .ci/, except those that run inside the
# virtual server, a package test's root or as a package's maintainer script
# (vm/guest/, vm/image/nkvm-job, packaging/tests/, packaging/debian/): their
# programs come from the image or the packages.
# They are read with shfmt's syntax tree: the first word of every simple
# command, after env, sudo, exec, timeout, xargs and the like, and every name
# after "command -v". Shell builtins, the scripts' own functions and paths
# of the project's own scripts are not programs. Prints one line per
# problem and "programs: N passed, M failed"; exits 1 on a problem.
#
# NK_PROGRAMS_ROOT names another tree to check (the tests' fixtures).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "${NK_PROGRAMS_ROOT:-$here/..}" || exit 2
list=tools/programs.list

mode=${1:-}
case "$mode" in
  scripts | installed) ;;
  *)
    echo "usage: tools/check-programs.sh scripts|installed" >&2
    exit 2
    ;;
esac

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  echo "FAIL - $1"
  failed=$((failed + 1))
}

# The list: "PROGRAM OPTION [via CALLER]" per line; OPTION is -, --i386 or
# --vm (the install-deps.sh option that installs it).
declare -A option_of=() via_of=()
while read -r program option via caller rest; do
  [[ -z $program || $program == \#* ]] && continue
  case "$option" in
    - | --i386 | --vm) ;;
    *)
      fail "$list: '$program' has the option '$option' (-, --i386 or --vm)"
      continue
      ;;
  esac
  if [[ -n $via && ($via != via || -z $caller || -n $rest) ]]; then
    fail "$list: '$program $option $via $caller $rest': a third column is 'via CALLER'"
    continue
  fi
  option_of[$program]=$option
  via_of[$program]=${caller:-}
done <"$list"

if [[ $mode == installed ]]; then
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  for program in "${!option_of[@]}"; do
    if command -v "$program" >/dev/null; then
      pass
    else
      fail "$program (${option_of[$program]}) is not installed: install-deps.sh lacks its package"
    fi
  done
  echo "programs: $passed passed, $failed failed"
  ((failed == 0))
  exit
fi

for tool in shfmt jq; do
  command -v "$tool" >/dev/null || { echo "check-programs: $tool is missing" >&2; exit 2; }
done

# Shell builtins and keywords, which no package brings.
builtins=(
  . : '[' alias bg bind break builtin caller cd command compgen complete compopt continue declare
  dirs disown echo enable eval exec exit export false fc fg getopts hash help history jobs kill
  let local logout mapfile popd printf pushd pwd read readarray readonly return set shift shopt
  source suspend test times trap true type typeset ulimit umask unalias unset wait
)
# Commands that run the command after them (their own options skipped).
wrappers=(env sudo exec command nohup setsid nice ionice stdbuf time timeout taskset xargs eatmydata)

mapfile -t scripts < <(
  find tools vm packaging fuzz tests/scripts nkhost/tests .ci -type f \
    ! -path 'vm/guest/*' ! -path 'vm/image/nkvm-job' ! -path 'packaging/tests/*' \
    ! -path 'packaging/debian/*' 2>/dev/null |
    while IFS= read -r file; do
      if [[ $file == *.sh ]] || head -n1 "$file" | grep -Eq '^#!.*\b(ba)?sh\b'; then
        echo "$file"
      fi
    done | sort
)

# Prints the words of every simple command of a script, tab-separated, a
# word that is not plain text as <expr>; and "function NAME" per function.
words() {
  shfmt --to-json <"$1" | jq -r '
    def lit: if type == "object" and ((.Parts // []) | length) == 1 then
        (.Parts[0]) as $p
        | if $p.Type == "Lit" or $p.Type == "SglQuoted" then $p.Value
          elif $p.Type == "DblQuoted" and (($p.Parts // []) | length) == 1
               and $p.Parts[0].Type == "Lit" then $p.Parts[0].Value
          else "<expr>" end
      else "<expr>" end;
    .. | objects
    | if .Type? == "CallExpr" and ((.Args // []) | length) > 0 then [.Args[] | lit] | @tsv
      elif .Type? == "FuncDecl" then "function\t" + .Name.Value
      else empty end'
}

# The programs one simple command calls, one per line.
programs_of() {
  local -a argv=("$@")
  local i=0 word wrapper skip_value=''
  while ((i < ${#argv[@]})); do
    word=${argv[i]}
    i=$((i + 1))
    case "$word" in
      chroot | flock)
        # What chroot runs lives in the root; flock holds a descriptor.
        echo "$word"
        return
        ;;
      command | type | hash)
        if [[ $word == command && ${argv[i]:-} != -v && ${argv[i]:-} != -V ]]; then continue; fi
        [[ $word == type || $word == hash ]] && [[ ${argv[i]:-} != -P ]] && return
        i=$((i + 1))
        for word in "${argv[@]:i}"; do
          [[ $word != '<expr>' && $word != -* ]] && echo "$word"
        done
        return
        ;;
    esac
    if [[ " ${wrappers[*]} " == *" $word "* ]]; then
      wrapper=$word
      echo "$word"
      while ((i < ${#argv[@]})); do
        word=${argv[i]}
        if [[ $word == -* ]]; then
          # Options of xargs and taskset that take a value.
          [[ $word =~ ^-[PLnIdsaEcu]$ ]] && skip_value=1
          i=$((i + 1))
        elif [[ -n $skip_value || $word =~ ^[0-9.,-]+[smhd]?$ || $word =~ ^0x[0-9a-f]+$ ||
          $word =~ ^[A-Za-z_][A-Za-z0-9_]*= || ($word == '<expr>' && $wrapper == env) ]]; then
          skip_value=''
          i=$((i + 1))
        else
          break
        fi
      done
      continue
    fi
    if [[ $word == '<expr>' ]]; then
      # A command in a variable ($sudo apt-get ...): a plain name after it is
      # the program; anything else ends the search.
      word=${argv[i]:-}
      [[ $word =~ ^[a-z][a-z0-9._+-]*$ ]] && echo "$word"
      return
    fi
    [[ $word =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && continue
    case "$word" in
      /usr/bin/* | /bin/* | /usr/sbin/* | /sbin/*) echo "${word##*/}" ;;
      */*) ;;  # a script of the project
      *) echo "$word" ;;
    esac
    return
  done
}

declare -A functions=() callers=()
declare -A calls=()
table=${TMPDIR:-/tmp}/nk-programs.$$
for script in "${scripts[@]}"; do
  if ! words "$script" >"$table" 2>&1; then
    fail "$script: shfmt cannot read it: $(head -n1 "$table")"
    continue
  fi
  while IFS=$'\t' read -r -a argv; do
    if [[ ${argv[0]} == function ]]; then
      functions[${argv[1]}]=1
      continue
    fi
    while IFS= read -r program; do
      [[ -n $program ]] || continue
      calls[$program]=1
      [[ -n ${callers[$program]:-} ]] || callers[$program]=$script
    done < <(programs_of "${argv[@]}")
  done <"$table"
done
rm -f "$table"

for program in "${!calls[@]}"; do
  [[ " ${builtins[*]} " == *" $program "* || -n ${functions[$program]:-} ]] && continue
  if [[ -n ${option_of[$program]:-} ]]; then
    pass
  else
    fail "${callers[$program]} calls $program, which $list lacks"
  fi
done
for program in "${!option_of[@]}"; do
  if [[ -n ${calls[$program]:-} || -n ${via_of[$program]} ]]; then
    continue
  fi
  fail "$list names $program, which no script calls (name what calls it: 'via CALLER')"
done
echo "programs: $passed passed, $failed failed (${#scripts[@]} scripts)"
((failed == 0))
