#!/usr/bin/env bash
# Runs the web UI's browser tests against a real quorlant server: generates a
# transcript corpus and the viewer's fixed sessions, starts `quorlant serve` on a free loopback port with that
# corpus as its agent directories and a fresh data directory, waits for the
# readiness line, runs web/e2e against it and stops the server.
# Usage: scripts/e2e-real.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=$(cd "${1:?usage: scripts/e2e-real.sh BUILD_DIR}" && pwd)
QUORLANT="$BUILD_DIR/cmd/quorlant/quorlant"
# shellcheck source=e2e-lib.sh
source "$ROOT/scripts/e2e-lib.sh"
CORPUS_TOOL="$BUILD_DIR/bench/quorlant_corpus"

TMP=$(mktemp -d /tmp/quorlant-e2e.XXXXXX)
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

"$CORPUS_TOOL" -size 8M -seed 7 "$TMP/corpus" >/dev/null
# The viewer's fixed sessions, as Claude Code transcripts beside the corpus.
CLAUDE_DIR="$TMP/corpus/claude/projects"
node "$ROOT/web/e2e/claude-sessions.mjs" "$CLAUDE_DIR"
mkdir -p "$TMP/home" "$TMP/data"
# A fake `claude` first on the server's PATH, so the insights view can
# generate without a real agent: it reads the prompt and answers in the
# tool's JSON form.
mkdir -p "$TMP/bin"
cat >"$TMP/bin/claude" <<'FAKE'
#!/bin/sh
cat >/dev/null
echo "fake agent reading the prompt" >&2
printf '%s\n' '{"type":"result","result":"## Fake insight\n\nThis was written by the fake agent.","model":"fake-model"}'
FAKE
chmod 755 "$TMP/bin/claude"

# Two free ports, held together so that they differ: the server's, and the
# account service's and identity provider's, where the settings browser test
# runs its fake (web/e2e/fake-account.mjs) while it needs one; otherwise
# nothing listens there and a login fails at once.
read -r PORT ACCOUNT_PORT < <(python3 -c 'import socket
a=socket.socket(); a.bind(("127.0.0.1",0)); b=socket.socket(); b.bind(("127.0.0.1",0))
print(a.getsockname()[1], b.getsockname()[1])')

# Every agent directory points into the temporary tree, so the real home is
# never read.
env -i PATH="$TMP/bin:$PATH" HOME="$TMP/home" QUORLANT_DATA_DIR="$TMP/data" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  CLAUDE_PROJECTS_DIR="$CLAUDE_DIR" \
  CODEX_SESSIONS_DIR="$TMP/corpus/codex/sessions" \
  QUORLANT_VOSSARY_URL="http://127.0.0.1:$ACCOUNT_PORT" \
  QUORLANT_WORKOS_API_URL="http://127.0.0.1:$ACCOUNT_PORT" \
  "$QUORLANT" serve -host 127.0.0.1 -port "$PORT" -no-browser >"$TMP/stdout" 2>"$TMP/stderr" &
SERVER_PID=$!

wait_ready "$SERVER_PID" "$TMP/stdout" "$TMP/stderr" "listening at"
echo "e2e: $(grep 'listening at' "$TMP/stdout")"

cd "$ROOT/web"
QUORLANT_E2E_FAKE_AGENT=1 QUORLANT_E2E_CLAUDE_DIR="$CLAUDE_DIR" \
  QUORLANT_E2E_ACCOUNT_PORT="$ACCOUNT_PORT" QUORLANT_E2E_HOME="$TMP/home" node e2e/run.mjs --url "http://127.0.0.1:$PORT"
