#!/usr/bin/env bash
# Runs the progress driver in a real terminal (a tmux pane) and reads the
# screen: the line must show while the job runs, leave a message printed in
# the middle on a clean line of its own, and be gone at the end. With stderr
# redirected, neither the screen nor the file may get anything from it.
# Exits 77 (skipped) when tmux is missing.
set -euo pipefail
driver=$1
command -v tmux >/dev/null || { echo "tmux not installed: skipped"; exit 77; }

work=$(mktemp -d)
sock=$work/tmux.sock
tmx() { tmux -S "$sock" "$@"; }
trap 'tmx kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

screen() { tmx capture-pane -p -t "$1"; }
fail() {
  echo "FAIL: $*"
  echo "--- screen of $pane ---"
  screen "$pane"
  exit 1
}
# Waits (at most 20 s) until a line of the screen matches the regex.
wait_for() {
  for _ in $(seq 400); do
    screen "$pane" | grep -Eq -- "$1" && return 0
    sleep 0.05
  done
  fail "never saw: $1"
}
start_pane() {
  tmx new-session -d -s "$1" -x 200 -y 30 "env -i PATH=/usr/bin:/bin TERM=xterm PS1='$ ' sh"
  pane=$1
  # Keys typed before the shell shows its prompt would be echoed onto the
  # prompt's line, gluing the driver's first line to it.
  wait_for '^\$$'
}

progress_line='^erase /dev/mtd6  [0-9.]+ (B|KiB|MiB) / 64\.0 MiB +[0-9]+%'

# --- stderr is the terminal: the line shows and goes again ---
start_pane shown
tmx send-keys -t shown "'$driver' '$work/gate'; echo status=\$?" Enter
wait_for '^driver started$'
wait_for "$progress_line"
# Once the job has run a moment, the rate joins the line.
wait_for "$progress_line  [0-9.]+ (B|KiB|MiB)/s\$"

touch "$work/gate.1"
# The message must stand alone on its line, not glued to the progress text.
wait_for '^0x40000 is a bad block\.$'
wait_for "$progress_line"

touch "$work/gate.2"
wait_for '^status=0$'
screen shown | grep -q 'MiB' && fail "progress line left on the screen"
want=$(printf '%s\n' "driver started" "0x40000 is a bad block." "driver finished" "status=0")
got=$(screen shown | grep -vE '^\$( |$)|^$')
[ "$got" = "$want" ] || fail "unexpected screen text"

# --- stderr redirected: nothing extra anywhere ---
start_pane quiet
tmx send-keys -t quiet "'$driver' '$work/gate' 2>'$work/err'; echo status=\$?" Enter
wait_for '^status=0$'
got=$(screen quiet | grep -vE '^\$( |$)|^$')
[ "$got" = "$want" ] || fail "unexpected screen text with stderr redirected"
[ -s "$work/err" ] && fail "stderr got: $(od -c "$work/err" | head)"

echo "progress display: shown in a terminal, absent when redirected"
