#!/usr/bin/env bash
# The shell completions of tolvek-cli. The bash one is sourced into bash and
# called the way bash calls it (COMP_WORDS, COMP_CWORD), over a small folder
# of files and folders; the options it offers must be the ones the program's
# help lists. The zsh one must list the same options, and is run in an
# interactive zsh over the same folder.
# Usage: completion_test.sh TOLVEK_CLI COMPLETION_FOLDER
set -euo pipefail
cli=$(realpath "$1")
dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The options of one command, from its help: "  -name" or "  -name type".
help_options() { "$cli" help "$1" | sed -nE 's/^  (-[A-Za-z0-9][A-Za-z0-9-]*)( \S+)?$/\1/p' | sort | paste -sd' '; }
send_options=$(help_options send)
receive_options=$(help_options receive)
[ -n "$send_options" ] || fail "tolvek-cli help send lists no option"
[ -n "$receive_options" ] || fail "tolvek-cli help receive lists no option"
double_dash() { printf -- '-%s\n' $1 | paste -sd' '; }

# The fixture: files, folders, a name with a blank and one that looks like an
# option.
mkdir "$work/tree"
cd "$work/tree"
mkdir Downloads photos "my docs"
: > report.pdf
: > notes.txt
: > -dash.txt

# Each case: the words typed so far, the last one being completed (empty
# after a blank), "|", and the replies expected, sorted and separated by
# blanks ("my docs" is one reply and is written my_docs here).
cases=(
  "tolvek-cli ''                      | help receive send version"
  "tolvek-cli re                      | receive"
  "tolvek-cli help ''                 | receive send"
  "tolvek-cli -h s                    | send"
  "tolvek-cli version ''              | "
  "tolvek-cli send -                  | $send_options"
  "tolvek-cli send --                 | $(double_dash "$send_options")"
  "tolvek-cli send -quiet -           | $send_options"
  "tolvek-cli send -re                | -receivers"
  "tolvek-cli send ''                 | -dash.txt Downloads my_docs notes.txt photos report.pdf"
  "tolvek-cli send r                  | report.pdf"
  "tolvek-cli send my                 | my_docs"
  "tolvek-cli send -server ''         | "
  "tolvek-cli send --ttl ''           | "
  "tolvek-cli send -receivers 3 no    | notes.txt"
  "tolvek-cli send -receivers = 3 no  | notes.txt"
  "tolvek-cli send notes.txt -        | -dash.txt"
  "tolvek-cli send -- -               | -dash.txt"
  "tolvek-cli receive -               | $receive_options"
  "tolvek-cli recv -ov                | -overwrite"
  "tolvek-cli receive -o ''           | Downloads my_docs photos"
  "tolvek-cli get --o D               | Downloads"
  "tolvek-cli receive -o =            | Downloads my_docs photos"
  "tolvek-cli receive -o = p          | photos"
  "tolvek-cli receive -yes -o ''      | Downloads my_docs photos"
  "tolvek-cli receive ''              | "
  "tolvek-cli receive -o photos ''    | "
  "tolvek-cli unknown ''              | "
)

for case in "${cases[@]}"; do
  typed=${case%%|*}
  want=$(echo "${case#*|}" | xargs -n1 2>/dev/null | sort | paste -sd' ')
  eval "words=($typed)"
  got=$(bash --norc --noprofile -c '
      source "$1/tolvek-cli.bash"
      shift
      COMP_WORDS=("$@")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE="${COMP_WORDS[*]}"
      COMP_POINT=${#COMP_LINE}
      _tolvek_cli tolvek-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}" | tr " " _' \
    bash "$dir" "${words[@]}" 2>&1 | sed '/^$/d' | sort | paste -sd' ')
  if [ "$got" != "$want" ]; then
    fail "completing [$typed]: got [$got], want [$want]"
  fi
done

# The zsh completion: the options of each command are those of the help.
zsh_options() {  # command word
  sed -n "/^ *$1[ |)]/,/;;/p" "$dir/_tolvek-cli" | sed -nE "s/^ *'(-[A-Za-z0-9-]+)\[.*/\1/p" | sort | paste -sd' '
}
[ "$(zsh_options send)" = "$send_options" ] ||
  fail "zsh: send offers [$(zsh_options send)], the help lists [$send_options]"
[ "$(zsh_options receive)" = "$receive_options" ] ||
  fail "zsh: receive offers [$(zsh_options receive)], the help lists [$receive_options]"
# And what zsh offers when Tab is pressed at the end of a line
# (zsh_complete.zsh here drives an interactive zsh). Each case: the line exactly
# as typed, "|", the candidates. zsh also offers a file named like an option
# where an option may stand.
zsh_cases=(
  "tolvek-cli |help receive send version"
  "tolvek-cli help |receive send"
  "tolvek-cli send -|$send_options -dash.txt"
  "tolvek-cli send r|report.pdf"
  "tolvek-cli send -receivers 3 no|notes.txt"
  "tolvek-cli send -server |"
  "tolvek-cli receive -|$receive_options"
  "tolvek-cli get -o |Downloads my_docs photos"
  "tolvek-cli receive -o D|Downloads"
  "tolvek-cli receive -yes |"
)
if command -v zsh >/dev/null; then
  zsh -n "$dir/_tolvek-cli" || fail "zsh cannot parse _tolvek-cli"
  for case in "${zsh_cases[@]}"; do
    typed=${case%%|*}
    want=$(echo "${case#*|}" | xargs -n1 2>/dev/null | sort | paste -sd' ')
    if ! timeout 30 zsh -f "$here/zsh_complete.zsh" "$dir" "$work/zsh.out" "$typed" > /dev/null 2>&1; then
      fail "zsh: completing [$typed] did not finish"
      continue
    fi
    got=$(sed 's/\\ / /g; /^$/d' "$work/zsh.out" | tr ' ' _ | sort -u | paste -sd' ')
    [ "$got" = "$want" ] || fail "zsh: completing [$typed]: got [$got], want [$want]"
  done
else
  echo "zsh is not installed: the zsh completion is not run"
fi

[ "$failed" -eq 0 ] && echo "completions agree with the help texts"
exit "$failed"
