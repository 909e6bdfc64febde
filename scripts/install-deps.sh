#!/usr/bin/env bash
# Installs every Debian package that building and testing Quorlant needs.
# Idempotent: packages already present are left alone, and apt is only
# consulted when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libsimdjson-dev libutf8proc-dev libtomlplusplus-dev
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libpqxx-dev libpq-dev libre2-dev libarchive-dev zlib1g-dev
  libhowardhinnant-date-dev libsodium-dev
  curl ca-certificates openssl
  # Real services and shells the tests run: the PostgreSQL mirror, the
  # managed proxy, the completion scripts.
  postgresql-15 caddy bash-completion zsh fish
  # The desktop shell, and the virtual display and pointer its tests run under.
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth imagemagick xdotool
)

WITH_WEB=0
if [[ "${1:-}" == "--with-web" ]]; then
  WITH_WEB=1
  # The UI build needs Node.js 20 or later with its npm; the browser tests
  # drive Debian's chromium (no browser download).
  PACKAGES+=(chromium)
  if ! command -v node >/dev/null 2>&1; then
    PACKAGES+=(nodejs npm)
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

check_node() {
  if ((WITH_WEB)); then
    local major
    major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
    if ((major < 20)); then
      echo "error: the web UI needs Node.js 20 or later (found $(node --version 2>/dev/null || echo none))" >&2
      exit 1
    fi
  fi
}

if ((${#missing[@]} == 0)); then
  check_node
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
check_node
