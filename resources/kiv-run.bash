# Bash completion for kiv-run. The options come from kiv-run --help itself.
_kiv_run() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --distribution)
            mapfile -t COMPREPLY < <(compgen -W "weibull gamma lognormal exponential seir" -- "$cur")
            return ;;
        --mode)
            mapfile -t COMPREPLY < <(compgen -W "none onetime intermittent" -- "$cur")
            return ;;
        --summary-format)
            mapfile -t COMPREPLY < <(compgen -W "text json" -- "$cur")
            return ;;
        --scenario|--save-scenario|--log|--csv|--png|--svg|--pdf|--summary|--sweep-csv)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
    esac
    if [[ $cur == -* ]]; then
        local options
        options=$("${COMP_WORDS[0]}" --help 2>/dev/null | grep -oE -- '--[A-Za-z_][A-Za-z0-9_-]*' | sort -u)
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
}
complete -F _kiv_run kiv-run
