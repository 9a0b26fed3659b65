#!/usr/bin/env bash
# The program as a user sees it: started under Wine in a real terminal (tmux,
# 80 x 24) beside a library, its seven lines read off the screen, and ended
# with real keys typed into the terminal.
#
#   terminal_test.sh BUILD_DIR PROGRAM_NAME KEY...
#
# Each KEY is a tmux key name (a, Enter, Escape, F1, C-c); the program runs
# once per key and must end on it with status 0, or after C-c with
# 0xC000013A, of which the shell sees the low byte (58).
set -euo pipefail

build=$1
name=$2
shift 2
socket=dllcheck-test-$$
wine_run=$(cd "$(dirname "$0")/.." && pwd)/tools/wine-run
# Inside the build tree, so that tools/wine-run uses the tree's Wine prefix.
work=$(mktemp -d "$build/terminal.XXXXXX")

cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The program and the library side by side, as a user would put them.
cp "$build/stage/$name" "$work/"
cp "$build/fixtures/plain/dll.dll" "$work/"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Waits up to 30 s, in steps of 0.1 s, for a shell test to hold.
wait_for() {
  local tries=300
  while ! eval "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

screen() {
  tmux -L "$socket" capture-pane -p -t "$1" 2>/dev/null || true
}

# The seven lines: 1, then per route the two addresses (the same in both,
# as the library lies at a fixed base) and 42, each as printed.
lines_ok() {
  local text=$1 l
  mapfile -t l <<<"$text"
  [ "${#l[@]}" -ge 7 ] || return 1
  [ "${l[0]}" = " 1" ] && [ "${l[3]}" = " 42" ] && [ "${l[6]}" = " 42" ] || return 1
  [[ "${l[1]}" =~ ^[1-9][0-9]{8,}$ ]] && [[ "${l[2]}" =~ ^[1-9][0-9]{8,}$ ]] || return 1
  [ "${l[1]}" != "${l[2]}" ] && [ "${l[1]}" = "${l[4]}" ] && [ "${l[2]}" = "${l[5]}" ] || return 1
  # Nothing else on the screen.
  [ -z "$(printf '%s\n' "${l[@]:7}" | tr -d ' \n')" ]
}

for key in "$@"; do
  label="key $key"
  session=run$RANDOM
  status=$work/status-$session
  # Ctrl+C also interrupts the shell that waits for Wine; the trap keeps it
  # alive to write the status, and is reset for Wine itself.
  tmux -L "$socket" new-session -d -s "$session" -x 80 -y 24 -c "$work" \
    "sh -c 'trap : INT; $wine_run ./$name; echo \$? > $status'"

  if ! wait_for 'lines_ok "$(screen "$session")"'; then
    fail "$label: the seven lines did not appear; the screen held:"
    screen "$session" >&2
    continue
  fi
  # All seven lines are there and the program waits for the key.
  [ ! -e "$status" ] || fail "$label: the program ended before a key was pressed"

  tmux -L "$socket" send-keys -t "$session" "$key"
  if ! wait_for '[ -s "$status" ]'; then
    fail "$label: the program did not end on the key"
    continue
  fi
  got=$(cat "$status")
  want=0
  [ "$key" != C-c ] || want=58
  [ "$got" = "$want" ] || fail "$label: exit status $got, expected $want"
  echo "ok: $label ends the program with status $got"
done

[ "$failures" -eq 0 ] || exit 1
