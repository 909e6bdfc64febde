#!/usr/bin/env bash
# Builds Quorlant with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test: the C++ packages through CTest, then the web UI's unit and
# browser tests. Installs what it needs first. Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh --with-web

BUILD_DIR=${QUORLANT_TEST_BUILD_DIR:-build/test}
JOBS=$(nproc)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLANT_SANITIZE=ON \
  -DQUORLANT_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

echo "== web UI"
cd "$ROOT/web"
npm ci --no-audit --no-fund --loglevel=error
npm test
npm run build
# Browser tests: once against the mock API (fixed fixtures, base path), once
# against a real quorlant server over a generated corpus.
QUORLANT_E2E_MOCK=1 npm run e2e
cd "$ROOT"
bash scripts/e2e-real.sh "$BUILD_DIR"
# And the UI served read-only from a PostgreSQL mirror (pg push, pg serve).
bash scripts/e2e-pg.sh "$BUILD_DIR"
