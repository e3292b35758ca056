#!/bin/sh
# A million-run ensemble, end to end through kiv-run: default-length runs (200 days) of two
# scenarios (no intervention, and a one-time window) over three uncertain parameters, with the
# bands and the figures' bands written. Prints kiv-run's wall time, its CPU time (user + system,
# which a machine shared with other work disturbs less) and its peak memory, from
# /usr/bin/time -v (Debian: time). The goal on two cores: at most 60 s and 500 MB.
#
#     bench/bench_ensemble_million.sh [KIV_RUN [RUNS [THREADS]]]
#
# KIV_RUN defaults to build/release/kiv-run, RUNS to 1000000 and THREADS to 2.
set -eu
kiv_run=${1:-build/release/kiv-run}
runs=${2:-1000000}
threads=${3:-2}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT TERM
cat >"$dir/compare.toml" <<'TOML'
[none]

[window]
mode = 'onetime'
[window.window.1]
redct = 0.6
from = 20.0
to = 80.0
TOML
set -- "$kiv_run" ensemble --runs "$runs" --threads "$threads" \
    --vary R_0=uniform:2:3 --vary mean=normal:4.8:0.5 --vary sd=uniform:1.5:2.5 \
    --compare "$dir/compare.toml" --csv "$dir/bands.csv" --figures-csv "$dir/figures.csv"
if [ -x /usr/bin/time ]; then
    status=0
    /usr/bin/time -v "$@" 2>"$dir/time.txt" || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$dir/time.txt" >&2
        exit "$status"
    fi
    field() { sed -n "s/.*$1: //p" "$dir/time.txt"; }
    wall=$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)')
    cpu=$(awk -v u="$(field 'User time (seconds)')" -v s="$(field 'System time (seconds)')" \
        'BEGIN { printf "%.1f", u + s }')
    peak=$(field 'Maximum resident set size (kbytes)')
    echo "$runs runs x 2 scenarios on $threads threads: wall $wall, CPU $cpu s," \
        "peak $((peak / 1024)) MB"
else
    start=$(date +%s)
    "$@" 2>/dev/null
    echo "$runs runs x 2 scenarios on $threads threads: wall $(($(date +%s) - start)) s" \
        "(no /usr/bin/time for the CPU time and the peak memory)"
fi
if ! [ -s "$dir/bands.csv" ] || ! [ -s "$dir/figures.csv" ]; then
    echo "kiv-run wrote no bands" >&2
    exit 1
fi
