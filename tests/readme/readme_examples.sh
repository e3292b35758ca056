#!/usr/bin/env bash
# Runs the README's examples as a reader would: every ```sh block in order, in one shell, from
# the project root, with a scratch home folder. A ```toml block whose first line is
# "# NAME.toml" is saved as NAME.toml where the shell stands, as the reader would save it.
# A block preceded by "<!-- readme-test: skip (reason) -->" is not run.
#   readme_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

script="$scratch/examples.sh"
awk '
  /^<!-- readme-test: skip/ { skip = 1; next }
  /^```sh$/   { if (!skip) { mode = "sh"; print "# --- README line " NR } else mode = "skipped"; skip = 0; next }
  /^```toml$/ { mode = "toml"; first = 1; skip = 0; next }
  /^```/ && mode != "" {
    if (mode == "toml" && name != "") print "KIV_README_EOF"
    mode = ""; name = ""; next
  }
  mode == "sh" { print; next }
  mode == "toml" {
    if (first && match($0, /^# [A-Za-z0-9_.-]+\.toml/)) {
      name = substr($0, 3, RLENGTH - 2)
      print "cat > " name " <<'"'"'KIV_README_EOF'"'"'"
    }
    first = 0
    if (name != "") print
    next
  }
  { if ($0 != "") skip = 0 }
' "$source_dir/README.md" > "$script"

blocks=$(grep -c '^# --- README line' "$script" || true)
if [ "$blocks" -eq 0 ]; then
  echo "no runnable example found in README.md" >&2
  exit 1
fi
echo "running $blocks example blocks of README.md"

mkdir -p "$scratch/home"
cd "$source_dir"
# The reader's shell: the examples' own set-up block puts build/release on the PATH; a build
# elsewhere (CI's, a sanitizer build) goes first.
env HOME="$scratch/home" PATH="$build_dir:$PATH" QT_QPA_PLATFORM=offscreen \
  bash -euo pipefail -x "$script" > "$scratch/log" 2>&1 || {
  status=$?
  tail -n 40 "$scratch/log"
  echo "a README example failed (exit $status); the script was:" >&2
  cat -n "$script" >&2
  exit 1
}
echo "every example ran"
