#!/usr/bin/env bash
# Installs the build into a fresh DESTDIR and checks the tree a desktop and a shell expect:
# the programs, the desktop entry and metainfo (validated), the icon, the manual pages, the
# bash completion and each package's copyright.
#   usage: check_install.sh BUILD_DIRECTORY
set -euo pipefail
BUILD=$1
DEST=$(mktemp -d)
trap 'rm -rf "$DEST"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$DEST" cmake --install "$BUILD" --prefix /usr >/dev/null
for file in bin/kiv bin/kiv-run \
            share/applications/org.kiv.KiV.desktop \
            share/metainfo/org.kiv.KiV.metainfo.xml \
            share/icons/hicolor/scalable/apps/org.kiv.KiV.svg \
            share/man/man1/kiv.1.gz share/man/man1/kiv-run.1.gz \
            share/bash-completion/completions/kiv-run \
            share/doc/kiv/copyright share/doc/kiv-run/copyright \
            share/doc/kiv/README.md share/doc/kiv-run/README.md; do
  [ -e "$DEST/usr/$file" ] || fail "not installed: /usr/$file"
done

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$DEST/usr/share/applications/org.kiv.KiV.desktop" ||
    fail "the desktop entry does not validate"
else
  echo "desktop-file-validate is not installed: not checked"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$DEST/usr/share/metainfo/org.kiv.KiV.metainfo.xml" >/dev/null ||
    fail "the metainfo does not validate"
else
  echo "appstreamcli is not installed: not checked"
fi

# The installed programs answer without a window, with the project's one version.
version=$("$DEST/usr/bin/kiv" --version)
[ "$version" = "kiv $(cat "$BUILD/version.txt")" ] || fail "kiv --version says '$version'"
run_version=$("$DEST/usr/bin/kiv-run" --version)
[ "$run_version" = "kiv-run $(cat "$BUILD/version.txt")" ] || fail "kiv-run says '$run_version'"
grep -q "$(cat "$BUILD/version.txt")" "$DEST/usr/share/metainfo/org.kiv.KiV.metainfo.xml" ||
  fail "the metainfo names another release"
zcat "$DEST/usr/share/man/man1/kiv-run.1.gz" | grep -q 'NAME=FROM:TO:STEP' ||
  fail "the manual page of kiv-run lacks its options"
# Each manual page has the sections a reader looks for, and kiv-run's lists its subcommands.
for page in kiv kiv-run; do
  sections=$(zcat "$DEST/usr/share/man/man1/$page.1.gz" | sed -n 's/^\.SH "\{0,1\}\([A-Z ]*\)"\{0,1\}$/\1/p')
  for wanted in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES \
                "SEE ALSO"; do
    grep -qx "$wanted" <<<"$sections" || fail "the manual page of $page has no $wanted section"
  done
done
zcat "$DEST/usr/share/man/man1/kiv-run.1.gz" | grep -q '^\.SS "kiv-run rt"' ||
  fail "the manual page of kiv-run lacks the options of rt"

# The completion offers kiv-run's own options.
completion=$(PATH="$DEST/usr/bin:$PATH" bash -c '
  source "$1"
  COMP_WORDS=(kiv-run --distr); COMP_CWORD=1; _kiv_run; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kiv-run --distribution ga); COMP_CWORD=2; _kiv_run; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kiv-run rt --si-); COMP_CWORD=2; _kiv_run; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kiv-run f); COMP_CWORD=1; _kiv_run; echo "${COMPREPLY[*]}"
' _ "$DEST/usr/share/bash-completion/completions/kiv-run")
expected=$'--distribution\ngamma\n--si-distribution --si-draws --si-file --si-mean --si-sd --si-uncertain\nfit'
[ "$completion" = "$expected" ] || fail "bash completion gave: $completion"
echo "install tree checked"
