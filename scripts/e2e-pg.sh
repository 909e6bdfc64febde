#!/usr/bin/env bash
# Runs the web UI's browser test of read-only serving: starts a PostgreSQL 15
# server of its own in a temporary folder, pushes a small archive into it
# with `quorlant pg push` (the viewer's fixed sessions and a small generated
# corpus), starts `quorlant pg serve` on a free loopback port from another,
# empty data directory, and runs web/e2e/pg against it.
# Usage: scripts/e2e-pg.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=$(cd "${1:?usage: scripts/e2e-pg.sh BUILD_DIR}" && pwd)
QUORLANT="$BUILD_DIR/cmd/quorlant/quorlant"
CORPUS_TOOL="$BUILD_DIR/bench/quorlant_corpus"
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
# shellcheck source=e2e-lib.sh
source "$ROOT/scripts/e2e-lib.sh"

TMP=$(mktemp -d /tmp/quorlant-e2e-pg.XXXXXX)
SERVER_PID=""
PG_STARTED=""
# initdb refuses root: the database runs as the postgres user then.
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if [[ -n "$PG_STARTED" ]]; then as_pg "$PG_BIN/pg_ctl" -D "$TMP/pg/data" -m immediate stop >/dev/null 2>&1 || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# ---- PostgreSQL, trusted on loopback only
mkdir -p "$TMP/pg"
if [[ $(id -u) -eq 0 ]]; then
  chmod 711 "$TMP"  # the database user may pass through, not list
  chown postgres: "$TMP/pg"
fi
as_pg "$PG_BIN/initdb" -D "$TMP/pg/data" -U postgres --auth=trust -E UTF8 --locale=C --no-sync >"$TMP/initdb.log" 2>&1 ||
  { cat "$TMP/initdb.log" >&2; exit 1; }
PG_PORT=$(free_port)
as_pg "$PG_BIN/pg_ctl" -D "$TMP/pg/data" -l "$TMP/pg/server.log" -w -t 60 \
  -o "-p $PG_PORT -k $TMP/pg -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null ||
  { cat "$TMP/pg/server.log" >&2; exit 1; }
PG_STARTED=1
PG_URL="postgres://postgres@127.0.0.1:$PG_PORT/postgres?sslmode=disable"

# ---- a small archive, pushed from a machine of its own
CLAUDE_DIR="$TMP/corpus/claude/projects"
"$CORPUS_TOOL" -size 2M -seed 11 "$TMP/corpus" >/dev/null
node "$ROOT/web/e2e/claude-sessions.mjs" "$CLAUDE_DIR"
mkdir -p "$TMP/home" "$TMP/pusher" "$TMP/viewer"
common_env=(PATH="$PATH" HOME="$TMP/home" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
  QUORLANT_PG_URL="$PG_URL" QUORLANT_PG_SCHEMA=quorlant_e2e)
env -i "${common_env[@]}" QUORLANT_DATA_DIR="$TMP/pusher" QUORLANT_PG_MACHINE=e2e-laptop \
  CLAUDE_PROJECTS_DIR="$CLAUDE_DIR" CODEX_SESSIONS_DIR="$TMP/corpus/codex/sessions" \
  "$QUORLANT" pg push >"$TMP/push.out" 2>"$TMP/push.err" ||
  { cat "$TMP/push.out" "$TMP/push.err" >&2; exit 1; }
echo "e2e-pg: $(grep '^Pushed' "$TMP/push.out")"

# ---- pg serve from an empty data directory (another machine)
PORT=$(free_port)
env -i "${common_env[@]}" QUORLANT_DATA_DIR="$TMP/viewer" \
  "$QUORLANT" pg serve -host 127.0.0.1 -port "$PORT" >"$TMP/stdout" 2>"$TMP/stderr" &
SERVER_PID=$!
wait_ready "$SERVER_PID" "$TMP/stdout" "$TMP/stderr" "(pg read-only)"
echo "e2e-pg: $(grep '(pg read-only)' "$TMP/stdout")"

cd "$ROOT/web"
QUORLANT_E2E_URL="http://127.0.0.1:$PORT" node --test --test-concurrency=1 e2e/pg
