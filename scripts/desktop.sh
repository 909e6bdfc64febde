#!/usr/bin/env bash
# Builds an optimised quorlant and the desktop shell quorlant-desktop beside
# it, then starts the shell, which runs `quorlant serve` as its backend and
# shows the web UI in its window. Installs what it needs first. Needs a
# display (DISPLAY or WAYLAND_DISPLAY).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

BUILD_DIR=${QUORLANT_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLANT_DESKTOP=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target quorlant-desktop quorlant_desktop_backend >&2
exec "$BUILD_DIR/desktop/quorlant-desktop" "$@"
