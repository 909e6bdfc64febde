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

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

# Every agent directory points into the temporary tree, so the real home is
# never read.
env -i PATH="$TMP/bin:$PATH" HOME="$TMP/home" QUORLANT_DATA_DIR="$TMP/data" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  CLAUDE_PROJECTS_DIR="$CLAUDE_DIR" \
  CODEX_SESSIONS_DIR="$TMP/corpus/codex/sessions" \
  "$QUORLANT" serve -host 127.0.0.1 -port "$PORT" -no-browser >"$TMP/stdout" 2>"$TMP/stderr" &
SERVER_PID=$!

for _ in $(seq 1 600); do
  if grep -q "listening at" "$TMP/stdout" 2>/dev/null; then break; fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "quorlant exited before it was ready:" >&2
    cat "$TMP/stdout" "$TMP/stderr" >&2
    exit 1
  fi
  sleep 0.2
done
grep -q "listening at" "$TMP/stdout" || { echo "quorlant did not become ready" >&2; cat "$TMP/stderr" >&2; exit 1; }
echo "e2e: $(grep 'listening at' "$TMP/stdout")"

cd "$ROOT/web"
QUORLANT_E2E_FAKE_AGENT=1 QUORLANT_E2E_CLAUDE_DIR="$CLAUDE_DIR" node e2e/run.mjs --url "http://127.0.0.1:$PORT"
