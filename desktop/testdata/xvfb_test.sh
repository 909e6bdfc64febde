#!/usr/bin/env bash
# Runs quorlant-desktop under Xvfb with a fake backend placed beside it and
# checks the whole start: the backend is started with the fixed arguments and
# the merged environment, the window reaches the backend's web UI in desktop
# mode, links out of it are refused or handed to the system opener, the
# menu's About item reaches the page, the backend is copied to ~/.local/bin,
# the scheduled update check runs (this build has no update key, so it says
# the updater is unavailable), and on SIGTERM the shell asks the backend to
# stop before it ends.
#
#   xvfb_test.sh <quorlant-desktop> <fake_backend.py>
#
# QUORLANT_DESKTOP_SCREENSHOTS=<dir> also saves loading.png (the loading page
# during the backend's sync) and ui.png (the web UI) there;
# QUORLANT_DESKTOP_KEEP=1 keeps the work folder with the logs.
set -euo pipefail

if [[ "${1:-}" == "--inside" ]]; then
  work=$2
  shots=${QUORLANT_DESKTOP_SCREENSHOTS:-}
  "$work/quorlant-desktop" >"$work/desktop.log" 2>&1 &
  desktop=$!

  wait_for() {  # wait_for <pattern> <file> <seconds>
    for _ in $(seq $(($3 * 10))); do
      grep -q -- "$1" "$2" 2>/dev/null && return 0
      kill -0 "$desktop" 2>/dev/null || { echo "quorlant-desktop ended early"; return 1; }
      sleep 0.1
    done
    echo "timed out waiting for '$1' in $2"
    return 1
  }

  if [[ -n "$shots" ]]; then
    # The page lags the console by a moment while WebKit starts.
    wait_for "Syncing sessions: 21/42" "$work/desktop.log" 60
    sleep 3
    import -window root "$shots/loading.png"
  fi
  wait_for "GET /?desktop=1" "$work/backend.log" 60
  wait_for "example.invalid/docs" "$work/opened.log" 30
  # A click on the page's target=_blank link, as a user would (pages cannot
  # open windows by themselves); the window sits at the screen's top left.
  xdotool mousemove 700 400 click 1
  wait_for "example.invalid/new-window" "$work/opened.log" 30
  # File > About Quorlant: the menu bar's first entry, then its first item.
  xdotool mousemove 18 11 click 1
  sleep 1
  xdotool mousemove 80 37 click 1
  wait_for "GET /show-about" "$work/backend.log" 30
  if [[ -n "$shots" ]]; then
    sleep 2
    import -window root "$shots/ui.png"
  fi
  wait_for "updater unavailable" "$work/desktop.log" 30
  kill -TERM "$desktop"
  status=0
  wait "$desktop" || status=$?
  [[ $status -eq 0 ]] || { echo "quorlant-desktop exited with $status"; exit 1; }
  exit 0
fi

desktop_bin=$1
fake=$2
work=$(mktemp -d)
cleanup() { [[ -n "${QUORLANT_DESKTOP_KEEP:-}" ]] || rm -rf "$work"; }
trap cleanup EXIT

# The shell looks for its backend beside its own executable.
cp "$desktop_bin" "$work/quorlant-desktop"
cp "$fake" "$work/quorlant"
chmod +x "$work/quorlant"
# The system opener, replaced by one that records what it was asked to open.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$1" >>"%s"\n' "$work/opened.log" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
mkdir -p "$work/home/.quorlant"
printf '# read by the desktop shell\nFAKE_FROM_DESKTOP_ENV = from-desktop-env\n' >"$work/home/.quorlant/desktop.env"

export HOME="$work/home"
export QUORLANT_DESKTOP_SKIP_LOGIN_SHELL_ENV=1
export FAKE_BACKEND_LOG="$work/backend.log"
[[ -n "${QUORLANT_DESKTOP_SCREENSHOTS:-}" ]] && export FAKE_BACKEND_DELAY=${FAKE_BACKEND_DELAY:-8}
# GTK and WebKit keep much of their memory until the process ends.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

fail() {
  echo "FAIL: $1"
  echo "--- desktop log"; cat "$work/desktop.log" 2>/dev/null || true
  echo "--- backend log"; cat "$work/backend.log" 2>/dev/null || true
  exit 1
}

xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inside "$work" || fail "the run under Xvfb stopped short (see above)"

grep -qx "args serve -host 127.0.0.1 -port 3815" "$work/backend.log" || fail "backend arguments"
grep -qx "env FAKE_FROM_DESKTOP_ENV=from-desktop-env" "$work/backend.log" || fail "desktop.env not merged"
grep -q "^GET /api/v1/version" "$work/backend.log" || fail "no version probe"
grep -qx "SIGTERM" "$work/backend.log" || fail "the backend was not asked to stop"
grep -q "^\[quorlant\] quorlant v0.0.0-fake listening at http://127.0.0.1:" "$work/desktop.log" ||
  fail "backend output not relayed"
grep -qxF "[quorlant] blocked disallowed external URL scheme: ftp://example.invalid/file.txt" "$work/desktop.log" ||
  fail "an ftp address was not refused"
grep -qxF "https://example.invalid/docs?from=desktop" "$work/opened.log" ||
  fail "a web address was not handed to the system opener"
grep -qxF "https://example.invalid/new-window" "$work/opened.log" ||
  fail "a new window was not handed to the system opener"
[[ $(grep -c "^GET / " "$work/backend.log" || true) -eq 0 ]] || fail "the window loaded the backend without ?desktop=1"
grep -qxF "[quorlant] Installed CLI v0.0.0-fake to $work/home/.local/bin/quorlant" "$work/desktop.log" ||
  fail "the command-line program was not installed"
cmp -s "$work/quorlant" "$work/home/.local/bin/quorlant" || fail "the installed copy differs from the backend"
grep -qxF "[quorlant] updater unavailable: no update public key in this build" "$work/desktop.log" ||
  fail "the scheduled update check did not run"
echo "desktop_xvfb: ok"
