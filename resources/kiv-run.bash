# Bash completion for kiv-run. Everything comes from kiv-run's own --help (of the subcommand
# being typed): the subcommands, the options, the values of options with a fixed set of
# choices ({a,b,c} in the help) and file names for the options that take a FILE.
_kiv_run_help() {
    local sub=$1
    if [[ -n $sub ]]; then
        "${COMP_WORDS[0]}" "$sub" --help 2>/dev/null
    else
        "${COMP_WORDS[0]}" --help 2>/dev/null
    fi
}

_kiv_run() {
    local cur prev sub="" word help
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    help=$(_kiv_run_help "")
    local subcommands
    subcommands=$(printf '%s\n' "$help" | sed -n '/^Subcommands:/,/^$/p' |
                  sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p')
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ " $subcommands " == *[[:space:]]"$word"[[:space:]]* ]]; then
            sub=$word
            break
        fi
    done
    [[ -n $sub ]] && help=$(_kiv_run_help "$sub")

    if [[ $prev == --* ]]; then
        local line
        line=$(printf '%s\n' "$help" | grep -E -- "(^|[ ,])${prev}( |$)" | head -n 1)
        if [[ $line =~ \{([^}]*)\} ]]; then
            mapfile -t COMPREPLY < <(compgen -W "${BASH_REMATCH[1]//,/ }" -- "$cur")
            return
        fi
        if [[ $line =~ ${prev}[[:space:]]+(FILE|PARTIALS|FILE\ \.\.\.)([[:space:]]|$) ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
        fi
    fi
    if [[ $cur == -* ]]; then
        local options
        options=$(printf '%s\n' "$help" | grep -oE -- '--[A-Za-z_][A-Za-z0-9_.-]*' | sort -u)
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    elif [[ -z $sub ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
    fi
}
complete -F _kiv_run kiv-run
