# shellcheck shell=bash
# Bash completion for brelvane, brelvane-inspect and brelvane-cache, installed under each name in
# share/bash-completion/completions, where bash-completion loads it on first use.
#
# The options come from the program's own --help, so an option added to a program completes
# without a change here. A help line names an option's spellings, then the value it takes, if
# any, after one space ("  -h,--help", "  --sdk <SDK>", "  --tile N"). Values, after a space or
# "=": --tiles offers the tile counts the command accepts, --sdk and a DIR directories, a number
# (N, UINT), a SIZE or an AGE nothing, anything else files; an argument that is not an option is a
# file. A program with commands (brelvane-cache) lists them under "Subcommands:" in its --help:
# they are offered until one is named, and then the options of that command's --help.

# Prints one line per option spelling of `"$@" --help`: "NAME" for a flag, "NAME VALUE" for an
# option with a value.
_brelvane_help_options() {
  local line names value name
  local -a spellings
  while IFS= read -r line; do
    [[ $line =~ ^\ +(-[^ ]+)(\ [^ ]+)?(\ \ |$) ]] || continue
    names=${BASH_REMATCH[1]}
    value=${BASH_REMATCH[2]# }
    IFS=, read -ra spellings <<<"$names"
    for name in "${spellings[@]}"; do
      printf '%s\n' "$name${value:+ $value}"
    done
  done < <("$@" --help 2>/dev/null)
}

# Prints the commands that the program's --help lists, one a line.
_brelvane_help_commands() {
  local line listing=""
  while IFS= read -r line; do
    if [[ $line == "Subcommands:" ]]; then
      listing=1
    elif [[ -n $listing && $line =~ ^\ +([a-z][a-z-]*)(\ |$) ]]; then
      printf '%s\n' "${BASH_REMATCH[1]}"
    elif [[ -z $line ]]; then
      listing=""
    fi
  done < <("$1" --help 2>/dev/null)
}

_brelvane() {
  local program=$1 cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--tiles=14" into "--tiles", "=" and "14".
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  COMPREPLY=()

  local -a commands=() help=("$program")
  mapfile -t commands < <(_brelvane_help_commands "$program")
  local command="" word known i
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    for known in "${commands[@]}"; do
      [[ $word == "$known" ]] && command=$known
    done
  done
  [[ -n $command ]] && help+=("$command")

  local option value="" entry
  local -a options=()
  while IFS= read -r entry; do
    option=${entry%% *}
    options+=("$option")
    if [[ $option == "$prev" && $entry == *" "* ]]; then
      value=${entry#* }
    fi
  done < <(_brelvane_help_options "${help[@]}")

  if [[ -n $value ]]; then
    case $prev:$value in
      --tiles:*)
        local tiles
        for ((tiles = 64; tiles <= 1472; tiles += 64)); do
          [[ $tiles == "$cur"* ]] && COMPREPLY+=("$tiles")
        done
        ;;
      *SDK* | *DIR*)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        ;;
      *:N | *UINT* | *INT* | *NUMBER* | *SIZE* | *AGE*) ;;
      *)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    esac
    return 0
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
  elif ((${#commands[@]} > 0)) && [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${commands[*]}" -- "$cur")
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
  return 0
}

complete -F _brelvane brelvane brelvane-inspect brelvane-cache
