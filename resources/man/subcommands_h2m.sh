#!/usr/bin/env bash
# Writes a help2man include with a SUBCOMMANDS section: each subcommand of PROGRAM with the
# options its own --help lists, so that the manual page follows the program's option tables.
#   subcommands_h2m.sh PROGRAM OUTPUT
set -euo pipefail
program=$1
output=$2
# Text as troff shows it literally: backslashes doubled, a leading dot or quote made harmless.
troff_text() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/" -e 's/-/\\-/g'; }
{
  echo "[SUBCOMMANDS]"
  "$program" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p' |
    while read -r sub; do
      echo ".SS \"$(basename "$program") $sub\""
      echo ".nf"
      "$program" "$sub" --help | troff_text
      echo ".fi"
    done
} > "$output.tmp"
mv "$output.tmp" "$output"
