#!/usr/bin/env bash
# End-to-end test of the real kiv program: starts it on a virtual X display with a window
# manager, drives it with xdotool as a user would, and checks the run log, the exit code and
# the removal of temp.dat. Screenshots of every screen go to $SHOTS for review.
#   usage: kiv_e2e.sh KIV_BINARY SHOT_DIRECTORY [SCALE]
# With SCALE (e.g. 2) only the screens are shot, at that Qt scale factor, into
# SHOT_DIRECTORY/scale-SCALE; without it every step runs and the screens go to scale-1.
# Exits 77 (skipped) when Xvfb, xdotool or the window manager is missing.
set -euo pipefail

for tool in Xvfb xdotool openbox wmctrl import pdftoppm pdfinfo; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

KIV=$(realpath "$1")
DESKTOP_ENTRY=$(dirname "$(realpath "$0")")/../../resources/org.kiv.KiV.desktop
SCALE=${3:-1}
SHOTS=$(realpath -m "$2")/scale-$SCALE
mkdir -p "$SHOTS"
WORK=$(mktemp -d)
export HOME="$WORK"
export XDG_CONFIG_HOME="$WORK/.config"   # the view settings start empty and stay here
cd "$WORK"            # the print dialog proposes KiV.pdf in the working directory
# Our own display and platform, whatever the caller's environment says.
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
export QT_SCALE_FACTOR="$SCALE"
cleanup() {
  [ -n "${KIV_PID:-}" ] && kill "$KIV_PID" 2>/dev/null || true
  [ -n "${OTHER_PID:-}" ] && kill "$OTHER_PID" 2>/dev/null || true
  [ -n "${WM_PID:-}" ] && kill "$WM_PID" 2>/dev/null || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A display of our own: Xvfb picks a free number and writes it to the pipe.
exec 3< <(Xvfb -displayfd 1 -screen 0 "$((1280 * SCALE))x$((1024 * SCALE))x24" -nolisten tcp 2>/dev/null)
XVFB_PID=$!
read -r -t 10 DISPLAY_NUMBER <&3 || fail "Xvfb did not start"
export DISPLAY=":$DISPLAY_NUMBER"
openbox >/dev/null 2>&1 &
WM_PID=$!
sleep 1

# wait_for COMMAND...: retries for up to 10 s.
wait_for() {
  local i
  for i in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
window_named() { xdotool search --onlyvisible --name "^$1\$" | head -n 1; }
has_window() { [ -n "$(window_named "$1")" ]; }
no_window() { [ -z "$(window_named "$1")" ]; }
lines_of() { [ -f temp.dat ] && wc -l < temp.dat | tr -d ' ' || echo 0; }
has_lines() { [ "$(lines_of)" = "$1" ]; }
shot() { sleep 0.3; import -window root "$SHOTS/$1.png"; }
height_of() { xdotool getwindowgeometry "$(window_named "$1")" | sed -n 's/.*Geometry: [0-9]*x//p'; }
# The main window of the kiv process $1.
window_of() { xdotool search --all --onlyvisible --pid "$1" --name '^KiV$' | head -n 1; }
has_window_of() { [ -n "$(window_of "$1")" ]; }
is_active() { [ "$(xdotool getactivewindow)" = "$1" ]; }
# Gives window $1 the keyboard, and waits until it has it.
activate() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  wait_for is_active "$1" || fail "window $1 did not become active"
  sleep 0.3
}
key() { xdotool key --clearmodifiers "$@"; }

start_kiv() {
  cd "$WORK"
  rm -f temp.dat
  "$KIV" "$@" &
  KIV_PID=$!
  wait_for has_window KiV || fail "the main window did not appear"
  MAIN=$(window_named KiV)
  xdotool windowactivate --sync "$MAIN" >/dev/null 2>&1 || true
  sleep 0.5
}

# Waits for kiv to end and checks its exit code and that temp.dat is gone.
expect_clean_exit() {
  local code=0
  wait "$KIV_PID" || code=$?
  KIV_PID=
  [ "$code" = 0 ] || fail "exit code $code, expected 0"
  [ ! -e temp.dat ] || fail "temp.dat was left behind"
}

# The screens a class sees, shot for review: the title page, the default chart, a chart whose
# curves leave the axis box, every dialog, and the first printed page.
screens() {
  start_kiv
  shot screen-01-title-page
  key ctrl+c
  wait_for has_lines 805 || fail "screens: temp.dat has $(lines_of) lines, expected 805"
  shot screen-02-chart-default
  key ctrl+s
  wait_for has_window "Change Scale of Axis" || fail "screens: Cng_Scale did not open"
  shot screen-03-dialog-scale
  key Tab ctrl+a; xdotool type --delay 20 "100"
  key Tab Tab ctrl+a; xdotool type --delay 20 "100000"
  key Return
  wait_for no_window "Change Scale of Axis" || fail "screens: Cng_Scale did not close"
  shot screen-04-chart-ymax-100000-curves-leaving
  key ctrl+m
  wait_for has_window "Select interval time distribution profile" || fail "screens: no Select_distrib"
  shot screen-05-dialog-distribution
  key Escape
  wait_for has_window "Change Parameter0" || fail "screens: no Cng_Para0"
  shot screen-06-dialog-main-parameters
  key Escape
  wait_for no_window "Change Parameter0" || fail "screens: Cng_Para0 did not close"
  key ctrl+o
  wait_for has_window "One-time intervention" || fail "screens: no Cng_Para1"
  shot screen-07-dialog-one-time
  key Escape
  wait_for no_window "One-time intervention" || fail "screens: Cng_Para1 did not close"
  key ctrl+i
  wait_for has_window "Intermittent intervention" || fail "screens: no Cng_Para2"
  shot screen-08-dialog-intermittent
  xdotool type --delay 20 "80"
  key Return
  sleep 0.5
  has_window "Intermittent intervention" || fail "screens: a reduction of 80 closed Cng_Para2"
  shot screen-08b-dialog-value-refused
  key Escape
  wait_for no_window "Intermittent intervention" || fail "screens: Cng_Para2 did not close"
  key F1
  wait_for has_window "Message" || fail "screens: F1 showed no message box"
  shot screen-09-help
  key Return
  wait_for no_window "Message" || fail "screens: the help box did not close"
  key ctrl+p
  wait_for has_window "Print" || fail "screens: Ctrl+P showed no print dialog"
  shot screen-10-dialog-print
  key Return
  wait_for test -s "$WORK/KiV.pdf" || fail "screens: nothing was printed to KiV.pdf"
  sleep 0.5
  pdftoppm -r 60 -png -singlefile "$WORK/KiV.pdf" "$SHOTS/screen-11-printed-page"
  rm -f "$WORK/KiV.pdf"
  key ctrl+r
  wait_for has_window "Printer setup" || fail "screens: Ctrl+R showed no printer set-up"
  shot screen-12-dialog-printer-setup
  key Escape
  wait_for no_window "Printer setup" || fail "screens: the printer set-up did not close"
  xdotool windowactivate --sync "$MAIN" >/dev/null 2>&1 || true
  key ctrl+s
  wait_for has_window "Change Scale of Axis" || fail "screens: Cng_Scale did not open"
  key Tab Tab Tab Tab Tab Tab space       # the Help button
  wait_for has_window "KiV Help" || fail "screens: Help of Cng_Scale opened no manual"
  shot screen-13-help-scale
  key Escape
  wait_for no_window "KiV Help" || fail "screens: the manual did not close"
  key Escape
  wait_for no_window "Change Scale of Axis" || fail "screens: Cng_Scale did not close"
  key alt+h
  sleep 0.3
  key c
  wait_for has_window "KiV Help" || fail "screens: Help > Contents opened no manual"
  shot screen-14-help-contents
  key Escape
  wait_for no_window "KiV Help" || fail "screens: the manual did not close"
  key alt+h
  sleep 0.3
  key a
  wait_for has_window "About KiV" || fail "screens: Help > About showed no box"
  shot screen-15-about
  key Return
  wait_for no_window "About KiV" || fail "screens: the About box did not close"
  key ctrl+m
  wait_for has_window "Select interval time distribution profile" || fail "screens: no Select_distrib"
  key Return
  wait_for has_window "Change Parameter0" || fail "screens: no Cng_Para0"
  xdotool type --delay 20 "1000"          # R_0: the run stops after a few days
  key Return
  wait_for has_window "Error" || fail "screens: the stopped run showed no message"
  shot screen-16-run-stopped-message
  key Return
  wait_for no_window "Error" || fail "screens: the error box did not close"
  shot screen-17-chart-run-stopped
  xdotool windowactivate --sync "$MAIN" >/dev/null 2>&1 || true
  key ctrl+x
  expect_clean_exit
}

# The View menu (Alt+V): each optional view of the chart switched on, shot and off again, and
# the run log the same byte for byte with the views on. $HOME is the scratch folder, so the
# remembered settings start empty (every view off).
view() { key alt+v; sleep 0.3; key "$1"; sleep 0.3; }
view_shot() { view "$1"; shot "view-$2"; view "$1"; }
view_screens() {
  start_kiv
  key ctrl+c
  wait_for has_lines 805 || fail "views: the first run wrote $(lines_of) lines"
  cp temp.dat "$WORK/plain.dat"
  shot view-00-all-off
  view_shot l 01-log-y
  view_shot f 02-fit-y
  view_shot g 03-labelled-grid
  view_shot b 04-legend-beside
  view_shot p 05-projector
  # R(t) under the chart: the run's own, then with the estimate from its daily infections.
  view t
  shot view-05b-rt
  view e
  shot view-05c-rt-estimate
  view b
  shot view-05d-rt-estimate-legend-beside
  view b
  view e
  view t
  view r
  xdotool mousemove --window "$MAIN" "$((400 * SCALE))" "$((300 * SCALE))"
  sleep 0.3
  key Right Right
  shot view-06-readout
  view r
  # Previous runs: R_0 1.8 and 3.0 before the default 2.5.
  view k
  for r0 in 1.8 3 2.5; do
    key ctrl+m
    wait_for has_window "Select interval time distribution profile" || fail "views: no Select_distrib"
    key Return
    wait_for has_window "Change Parameter0" || fail "views: no Cng_Para0"
    xdotool type --delay 20 "$r0"
    key Return
    wait_for no_window "Change Parameter0" || fail "views: Cng_Para0 did not close"
  done
  sleep 0.5
  shot view-07-previous-runs
  view c
  view k
  # Interventions: the one-time windows, then the intermittent on-periods and thresholds.
  view i
  key ctrl+o
  wait_for has_window "One-time intervention" || fail "views: no Cng_Para1"
  key Return
  wait_for no_window "One-time intervention" || fail "views: Cng_Para1 did not close"
  sleep 0.5
  shot view-08-interventions-one-time
  key ctrl+i
  wait_for has_window "Intermittent intervention" || fail "views: no Cng_Para2"
  key Return
  wait_for no_window "Intermittent intervention" || fail "views: Cng_Para2 did not close"
  sleep 0.5
  shot view-09-interventions-intermittent
  # Everything on at once; the run log stays the one of the plain chart.
  for v in k l g r b p; do view "$v"; done
  key ctrl+c
  sleep 0.5
  shot view-10-all-on
  view t
  view e
  shot view-11-all-on-rt-estimate
  view e
  view t
  cmp -s temp.dat "$WORK/plain.dat" || fail "views: temp.dat differs with the views on"
  [ -f "$HOME/.config/KiV/KiV.conf" ] || fail "views: the view settings were not remembered"
  key ctrl+x
  expect_clean_exit
}

if [ "$SCALE" != 1 ]; then
  screens
  view_screens
  echo "kiv screens at scale $SCALE: shot into $SHOTS"
  exit 0
fi

# --- 1. Start: title page; Ctrl+C calculates --------------------------------------------------
start_kiv
shot 01-title-page
[ ! -e temp.dat ] || fail "temp.dat exists before any run"
# Docks match the window to its desktop entry by the window's class.
if command -v xprop >/dev/null 2>&1; then
  wm_class=$(xprop -id "$MAIN" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
  startup_class=$(sed -n 's/^StartupWMClass=//p' "$DESKTOP_ENTRY")
  [ -n "$wm_class" ] && [ "$wm_class" = "$startup_class" ] ||
    fail "WM_CLASS class \"$wm_class\" is not the desktop entry's StartupWMClass \"$startup_class\""
fi
key ctrl+c
wait_for has_lines 805 || fail "Ctrl+C: temp.dat has $(lines_of) lines, expected 805"
head -n 1 temp.dat | grep -q "R_0 = 2.500" || fail "Ctrl+C: unexpected parameter line"
shot 02-chart-default

# --- 2. Ctrl+M: distribution, then main parameters with new values ----------------------------
key ctrl+m
wait_for has_window "Select interval time distribution profile" || fail "Select_distrib did not open"
shot 03-select-distrib
key Right   # arrow keys move the check among the radio buttons: Gamma
key Return
wait_for has_window "Change Parameter0" || fail "Cng_Para0 did not open"
shot 04-cng-para0
xdotool type --delay 20 "3"            # focus starts in R_0 with its text selected
key Tab ctrl+a; xdotool type --delay 20 "5"
key Tab Tab Tab ctrl+a; xdotool type --delay 20 "100"
shot 05-cng-para0-typed
key Return
wait_for no_window "Change Parameter0" || fail "Cng_Para0 did not close on Return"
wait_for has_lines 405 || fail "Ctrl+M: temp.dat has $(lines_of) lines, expected 405"
sed -n 1p temp.dat | grep -q "R_0 = 3.000" || fail "Ctrl+M: R_0 not taken: $(sed -n 1p temp.dat)"
sed -n 2p temp.dat | grep -q "^% Gamma-d.,  mean = 5.000" || fail "Ctrl+M: $(sed -n 2p temp.dat)"
sed -n 3p temp.dat | grep -q "No intervention" || fail "Ctrl+M: mode line $(sed -n 3p temp.dat)"
shot 06-chart-gamma

# --- 2b. Values that are not numbers keep the dialog open on the bad field ----------------------
key ctrl+m
wait_for has_window "Select interval time distribution profile" || fail "Select_distrib did not open"
key Return
wait_for has_window "Change Parameter0" || fail "Cng_Para0 did not open"
xdotool type --delay 20 "1,5"          # a decimal comma is not a number
key Return
sleep 0.5
has_window "Change Parameter0" || fail "\"1,5\" closed the dialog"
shot 05b-not-a-number
xdotool type --delay 20 "1.5"          # the bad field has the focus and its text is selected
key Tab ctrl+a; xdotool type --delay 20 "12abc"
key Return
sleep 0.5
has_window "Change Parameter0" || fail "\"12abc\" closed the dialog"
xdotool type --delay 20 "12"
key Return
wait_for no_window "Change Parameter0" || fail "Cng_Para0 did not close after mending"
wait_for grep -q "R_0 = 1.500" temp.dat || fail "typed 1.5: $(sed -n 1p temp.dat)"
sed -n 2p temp.dat | grep -q "mean =12.000" || fail "typed 12: $(sed -n 2p temp.dat)"

# --- 3. Ctrl+O: one-time windows -----------------------------------------------------------------
key ctrl+o
wait_for has_window "One-time intervention" || fail "Cng_Para1 did not open"
shot 07-cng-para1
key Return
wait_for has_lines 406 || fail "Ctrl+O: temp.dat has $(lines_of) lines, expected 406"
grep -q "^% One-time intervention" temp.dat || fail "Ctrl+O: no one-time line"
shot 08-chart-one-time

# --- 4. Ctrl+I: intermittent ---------------------------------------------------------------------
key ctrl+i
wait_for has_window "Intermittent intervention" || fail "Cng_Para2 did not open"
shot 09-cng-para2
key Return
wait_for has_lines 405 || fail "Ctrl+I: temp.dat has $(lines_of) lines, expected 405"
grep -q "^% Intermittent intervention" temp.dat || fail "Ctrl+I: no intermittent line"
shot 10-chart-intermittent

# --- 4b. A value no run can use is refused in the dialog, the cause shown under the fields -------
key ctrl+i
wait_for has_window "Intermittent intervention" || fail "Cng_Para2 did not open"
normal_height=$(height_of "Intermittent intervention")
xdotool type --delay 20 "80"           # meant as 80 %: the field wants a fraction
key Return
sleep 0.5
has_window "Intermittent intervention" || fail "a reduction of 80 closed the dialog"
[ "$(height_of "Intermittent intervention")" -gt "$normal_height" ] ||
  fail "the refused reduction showed no line under the fields"
xdotool mousemove 5 5; sleep 1.5       # neither the mouse nor time takes the line away
[ "$(height_of "Intermittent intervention")" -gt "$normal_height" ] ||
  fail "the line under the fields went away before the field changed"
shot 10b-refused-reduction
key Escape                             # nothing was stored: the run uses 0.8 again
wait_for no_window "Intermittent intervention" || fail "Escape did not close Cng_Para2"
wait_for has_lines 405 || fail "Ctrl+I after a refusal: $(lines_of) lines"
grep -q "Reduction =80.000%" temp.dat || fail "a refused reduction was stored: $(sed -n 3p temp.dat)"

# --- 4c. A run that stops part way: the message, and a chart without curves -----------------------
key ctrl+m
wait_for has_window "Select interval time distribution profile" || fail "Select_distrib did not open"
key Return
wait_for has_window "Change Parameter0" || fail "Cng_Para0 did not open"
xdotool type --delay 20 "1000"         # R_0 so large that the run stops on day 24.75
key Return
wait_for has_window "Error" || fail "the stopped run showed no message"
shot 10c-run-stopped-message
key Return
wait_for no_window "Error" || fail "the error box did not close"
shot 10d-chart-run-stopped
tail -n 1 temp.dat | grep -q "^   98     24.500 " || fail "stopped run: temp.dat ends $(tail -n 1 temp.dat)"
key ctrl+m
wait_for has_window "Select interval time distribution profile" || fail "Select_distrib did not open"
key Return
wait_for has_window "Change Parameter0" || fail "Cng_Para0 did not open"
xdotool type --delay 20 "1.5"
key Return
wait_for has_lines 405 || fail "the run after the stopped one: $(lines_of) lines"

# --- 5. Ctrl+S: scale, cancelled with Escape; F1: help ------------------------------------------
key ctrl+s
wait_for has_window "Change Scale of Axis" || fail "Cng_Scale did not open"
shot 11-cng-scale
key Escape
wait_for no_window "Change Scale of Axis" || fail "Escape did not close Cng_Scale"
key F1
wait_for has_window "Message" || fail "F1 showed no message box"
shot 12-help
key Return
wait_for no_window "Message" || fail "the help box did not close"

# --- 6. Printing: Ctrl+P to a PDF file (the default "printer" here), cancel, printer set-up ----
key ctrl+p
wait_for has_window "Print" || fail "Ctrl+P showed no print dialog"
shot 13-print-dialog
key Return                     # Print to File (PDF), to KiV.pdf
wait_for test -s "$WORK/KiV.pdf" || fail "nothing was printed to KiV.pdf"
sleep 0.5
pdfinfo "$WORK/KiV.pdf" | grep -Eq '^Title: +KiV$' || fail "the print job is not named KiV"
pdfinfo "$WORK/KiV.pdf" | grep -Eq '^Pages: +1$' || fail "the print job is not one page"
rm -f "$WORK/KiV.pdf"
key ctrl+p
wait_for has_window "Print" || fail "Ctrl+P showed no print dialog"
key Escape
wait_for no_window "Print" || fail "Escape did not close the print dialog"
sleep 0.5
has_window Error && fail "cancelling the print dialog showed a message"
[ ! -e "$WORK/KiV.pdf" ] || fail "cancelling the print dialog printed"
key ctrl+r
wait_for has_window "Printer setup" || fail "Ctrl+R showed no printer set-up dialog"
key Escape
wait_for no_window "Printer setup" || fail "the printer set-up dialog did not close"
has_window Error && fail "cancelling the printer set-up showed a message"

# --- 7. Ctrl+X ends the program --------------------------------------------------------------------
xdotool windowactivate --sync "$MAIN" >/dev/null 2>&1 || true
key ctrl+x
expect_clean_exit

# --- 8. The window manager's close, after a run ---------------------------------------------------
start_kiv
key ctrl+n
wait_for has_lines 805 || fail "Ctrl+N: temp.dat has $(lines_of) lines, expected 805"
wmctrl -c KiV
expect_clean_exit

# --- 9. Start and quit at once -----------------------------------------------------------------------
start_kiv
wmctrl -c KiV
expect_clean_exit

# --- 10. temp.dat as a symbolic link: the link is replaced, its target never written -------------
start_kiv
echo keep > "$WORK/outside.dat"
ln -s "$WORK/outside.dat" temp.dat
key ctrl+c
wait_for has_lines 805 || fail "temp.dat link: $(lines_of) lines"
[ -L temp.dat ] && fail "the run wrote through the temp.dat link"
[ "$(cat "$WORK/outside.dat")" = keep ] || fail "the link's target was overwritten"
rm -f temp.dat
ln -s "$WORK/nowhere/dangling.dat" temp.dat  # dangling: nothing is created outside
key ctrl+c
wait_for has_lines 805 || fail "dangling temp.dat link: $(lines_of) lines"
[ ! -e "$WORK/nowhere" ] || fail "a run created a file through a dangling link"
wmctrl -c KiV
expect_clean_exit

# --- 11. temp.dat as a directory: the run is refused in a message, the directory stays ---------
start_kiv
rm -f temp.dat
mkdir temp.dat
key ctrl+c
wait_for has_window "Error" || fail "a temp.dat directory showed no message"
shot 16-temp-dat-directory
key Return
wait_for no_window "Error" || fail "the error box did not close"
wmctrl -c KiV
code=0
wait "$KIV_PID" || code=$?
KIV_PID=
[ "$code" = 0 ] || fail "exit code $code after the refused run"
[ -d temp.dat ] || fail "the temp.dat directory was removed at exit"
rmdir temp.dat

# --- 12. SIGTERM ends the program as File > Exit does --------------------------------------------
start_kiv
key ctrl+c
wait_for has_lines 805 || fail "Ctrl+C: temp.dat has $(lines_of) lines"
kill -TERM "$KIV_PID"
expect_clean_exit

# --- 13. A table that cannot be written in full: reported, and the cut file removed -------------
cd "$WORK"
rm -f temp.dat
( ulimit -f 8; exec "$KIV" ) &         # files of at most 8 KiB: the disk is full after 100 lines
KIV_PID=$!
wait_for has_window KiV || fail "the main window did not appear"
MAIN=$(window_named KiV)
xdotool windowactivate --sync "$MAIN" >/dev/null 2>&1 || true
sleep 0.5
key ctrl+c
wait_for has_window "Error" || fail "a temp.dat cut short showed no message"
shot 17-temp-dat-cut-short
key Return
wait_for no_window "Error" || fail "the error box did not close"
[ ! -e temp.dat ] || fail "the cut temp.dat was left behind ($(lines_of) lines)"
wmctrl -c KiV
expect_clean_exit

# --- 14. Two windows in one folder: closing one keeps the temp.dat the other wrote --------------
rm -f temp.dat
"$KIV" &
OTHER_PID=$!
wait_for has_window_of "$OTHER_PID" || fail "the first window did not appear"
FIRST=$(window_of "$OTHER_PID")
"$KIV" &
KIV_PID=$!
wait_for has_window_of "$KIV_PID" || fail "the second window did not appear"
SECOND=$(window_of "$KIV_PID")
activate "$FIRST"
key ctrl+c
wait_for has_lines 805 || fail "first window: $(lines_of) lines"
activate "$SECOND"
key ctrl+i
wait_for has_window "Intermittent intervention" || fail "second window: Cng_Para2 did not open"
key Return
wait_for grep -q "^% Intermittent" temp.dat || fail "second window: no intermittent run"
wait_for has_lines 805 || fail "second window: $(lines_of) lines"
shot 18-two-windows
wmctrl -i -c "$FIRST"
code=0
wait "$OTHER_PID" || code=$?
OTHER_PID=
[ "$code" = 0 ] || fail "first window: exit code $code"
[ -f temp.dat ] || fail "closing the first window removed the second window's temp.dat"
grep -q "^% Intermittent" temp.dat || fail "the second window's temp.dat changed"
wmctrl -i -c "$SECOND"
expect_clean_exit

# --- 15. The command line: a mistake is a usage error, exit code 2, before any window --------
code=0
"$KIV" --ignored-option 2>"$WORK/usage.txt" || code=$?
[ "$code" = 2 ] || fail "an unknown option: exit code $code, expected 2"
grep -q "unknown option '--ignored-option'" "$WORK/usage.txt" || fail "usage: $(cat "$WORK/usage.txt")"
grep -q "^Usage: kiv" "$WORK/usage.txt" || fail "no usage line: $(cat "$WORK/usage.txt")"
code=0
"$KIV" one.toml two.toml 2>"$WORK/usage.txt" || code=$?
[ "$code" = 2 ] || fail "two scenario files: exit code $code, expected 2"
no_window KiV || fail "a usage error opened a window"

# --- 16. Scenarios and exports through the File menu -----------------------------------------
# The file dialogs are Qt's own: the name field has the focus; a full path and Return choose.
KIV_RUN=$(dirname "$KIV")/kiv-run
mkdir -p "$WORK/files"
cat > "$WORK/files/school.toml" <<'TOML'
# closures from day 20 to day 50
R_0 = 3
T_max = 120
mode = "onetime"
[window.1]
redct = 0.5
from = 20
to = 50
TOML
file_menu() { key alt+f; sleep 0.3; key "$1"; }
choose_file() {  # TITLE PATH: types PATH into the file dialog TITLE
  wait_for has_window "$1" || fail "File > $1 showed no file dialog"
  sleep 0.5
  key ctrl+a
  xdotool type --delay 10 "$2"
  shot "$3"
  key Return
  wait_for no_window "$1" || fail "the $1 dialog did not close"
}
start_kiv "$WORK/files/school.toml"
wait_for has_lines 486 || fail "kiv FILE: temp.dat has $(lines_of) lines, expected 486"
sed -n 1p temp.dat | grep -q "R_0 = 3.000" || fail "kiv FILE: $(sed -n 1p temp.dat)"
sed -n 3p temp.dat | grep -q "^% One-time intervention" || fail "kiv FILE: $(sed -n 3p temp.dat)"
shot 20-scenario-from-the-command-line
file_menu c
choose_file "Export chart" "$WORK/files/chart.png" 21-export-chart-dialog
wait_for test -s "$WORK/files/chart.png" || fail "Export chart wrote nothing"
[ "$(head -c 4 "$WORK/files/chart.png" | tail -c 3)" = PNG ] || fail "chart.png is not a PNG"
file_menu c
choose_file "Export chart" "$WORK/files/chart.pdf" 21b-export-chart-pdf
wait_for test -s "$WORK/files/chart.pdf" || fail "Export chart wrote no PDF"
pdfinfo "$WORK/files/chart.pdf" | grep -Eq '^Pages: +1$' || fail "chart.pdf is not one page"
file_menu t
choose_file "Export table" "$WORK/files/run.csv" 22-export-table-dialog
wait_for test -s "$WORK/files/run.csv" || fail "Export table wrote nothing"
[ "$(head -n 1 "$WORK/files/run.csv")" = "time,S,I,R,daily_infected" ] || fail "run.csv: $(head -n 1 "$WORK/files/run.csv")"
[ "$(wc -l < "$WORK/files/run.csv")" = 482 ] || fail "run.csv has $(wc -l < "$WORK/files/run.csv") lines"
if [ -x "$KIV_RUN" ]; then
  # The same table and the same picture as kiv-run's for the same scenario.
  QT_QPA_PLATFORM=offscreen "$KIV_RUN" --scenario "$WORK/files/school.toml" --csv "$WORK/files/ref.csv" \
    --png "$WORK/files/ref.png" --quiet >/dev/null
  cmp -s "$WORK/files/run.csv" "$WORK/files/ref.csv" || fail "the exported table differs from kiv-run --csv"
  cmp -s "$WORK/files/chart.png" "$WORK/files/ref.png" || fail "the exported chart differs from kiv-run --png"
fi
file_menu s
choose_file "Save scenario" "$WORK/files/saved.toml" 23-save-scenario-dialog
wait_for test -s "$WORK/files/saved.toml" || fail "Save scenario wrote nothing"
grep -q '^R_0 = 3.0$' "$WORK/files/saved.toml" || fail "saved.toml: $(cat "$WORK/files/saved.toml")"
grep -q "^mode = 'onetime'$" "$WORK/files/saved.toml" || fail "saved.toml has no one-time mode"
# A scenario that cannot be used: the reason in a message box, and nothing changes.
printf 'reduction = 80\n' > "$WORK/files/bad.toml"
cp temp.dat "$WORK/before-bad.dat"
file_menu o
choose_file "Open scenario" "$WORK/files/bad.toml" 24-open-scenario-dialog
wait_for has_window "Error" || fail "a bad scenario showed no message"
shot 25-bad-scenario-message
key Return
wait_for no_window "Error" || fail "the error box did not close"
cmp -s temp.dat "$WORK/before-bad.dat" || fail "a bad scenario made a run"
# The saved scenario opens to the same run.
printf 'R_0 = 1.5\n' > "$WORK/files/other.toml"
file_menu o
choose_file "Open scenario" "$WORK/files/other.toml" 26-open-other
wait_for grep -q "R_0 = 1.500" temp.dat || fail "Open scenario: $(sed -n 1p temp.dat)"
wait_for has_lines 805 || fail "Open scenario: $(lines_of) lines"
file_menu o
choose_file "Open scenario" "$WORK/files/saved.toml" 27-open-saved
wait_for grep -q "R_0 = 3.000" temp.dat || fail "the saved scenario: $(sed -n 1p temp.dat)"
wait_for has_lines 486 || fail "the saved scenario: $(lines_of) lines"
cmp -s temp.dat "$WORK/before-bad.dat" || fail "the saved scenario's run differs from the first"
# A bad file on the command line: the message, then KiV with its own values.
key ctrl+x
expect_clean_exit
start_kiv "$WORK/files/bad.toml"
wait_for has_window "Error" || fail "kiv BAD-FILE showed no message"
shot 28-bad-scenario-at-start
activate "$(window_named Error)"
key Return
wait_for no_window "Error" || fail "the error box did not close"
[ ! -e temp.dat ] || fail "kiv BAD-FILE made a run"
key ctrl+x
expect_clean_exit

screens
view_screens

echo "kiv end-to-end: all steps passed; screenshots in $SHOTS"
