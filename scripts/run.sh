#!/usr/bin/env bash
# Builds an optimised quorlant and runs it with the given arguments
# (default: serve). Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

BUILD_DIR=${QUORLANT_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target quorlant >&2
if [ $# -eq 0 ]; then set -- serve; fi
exec "$BUILD_DIR/cmd/quorlant/quorlant" "$@"
