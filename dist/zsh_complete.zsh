# Completes one command line in an interactive zsh on a pseudo-terminal, the
# way a user's Tab does, with the completion functions of a folder, and writes
# every candidate offered, one a line, to a file.
# Usage: zsh -f zsh_complete.zsh COMPLETION_FOLDER OUTPUT_FILE COMMAND_LINE
zmodload zsh/zpty
dir=$1 out=$2 line=$3
: > $out
zpty z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# Every candidate passes through compadd; -O collects those that match.
zpty -w z "compadd() { local -a hits; builtin compadd -O hits \"\$@\"; print -rl -- \$hits >> ${(q)out}; builtin compadd \"\$@\" }"
# Keys typed before the line editor is up may be dropped: wait until it
# announces the new line.
zpty -w z "zle-line-init() { print -n LINE''-UP }; zle -N zle-line-init"
zpty -w z "print RE''ADY"
zpty -r z reply '*READY*LINE-UP*'
# Tab completes, Ctrl+U drops the line, and the marker says it is all done.
zpty -n -w z "$line"$'\t\x15'"print DO''NE"$'\n'
zpty -r z reply '*DONE*'
zpty -d z
