# bash completion for tolvek-cli: commands, the options of each command, files
# and folders for send, folders for receive -o.

_tolvek_cli_options() {  # command word
  case $1 in
    send) echo "-approve -invite -password -quiet -receivers -server -ttl" ;;
    receive | recv | get) echo "-o -overwrite -quiet -yes" ;;
  esac
}

# Options of the command that take a value (the next word, or after "=").
_tolvek_cli_valued() {  # command word, option
  local o=${2#-}
  o=${o#-}
  case $1 in
    send) [[ $o == @(invite|receivers|server|ttl) ]] ;;
    receive | recv | get) [[ $o == o ]] ;;
    *) return 1 ;;
  esac
}

_tolvek_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local cmd=${COMP_WORDS[1]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "send receive version help" -- "$cur")
    return 0
  fi
  case $cmd in
    help | -h | -help | --help)
      ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "send receive" -- "$cur")
      return 0
      ;;
    send | receive | recv | get) ;;
    *) return 0 ;;
  esac

  # Walk the words before the cursor as the option parser does: options come
  # first, and the first operand or "--" ends them. "-o=dir" reaches us split
  # at "=" (bash breaks words there), so "=" joins an option to its value.
  local i=2 word want_value="" operands=0
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    if [[ -n $want_value ]]; then
      [[ $word == "=" ]] || want_value=""
    elif ((operands)); then
      :
    elif [[ $word == "--" || $word == "-" || $word != -* ]]; then
      operands=1
    elif [[ $word != *=* ]] && _tolvek_cli_valued "$cmd" "$word"; then
      want_value=$word
    fi
    ((i++))
  done

  if [[ -n $want_value ]]; then
    [[ $cur == "=" ]] && cur=""
    # Only receive's -o names something on this machine: a folder.
    if [[ $want_value == @(-o|--o) ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
    return 0
  fi
  if ((!operands)) && [[ $cur == -* ]]; then
    local options
    options=$(_tolvek_cli_options "$cmd")
    # Two dashes work as well as one; offer the form being typed.
    [[ $cur == --* ]] && options=$(printf -- '-%s ' $options)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return 0
  fi
  if [[ $cmd == send ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
  # receive takes a link, which nothing here can guess.
  return 0
}

complete -F _tolvek_cli tolvek-cli
