#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the program need, skipping what is
# already there, and the pinned uv. With --tests, also what only the tests and benchmarks use: their
# libraries and tools, and SQLite's own shell that the damage tests compare with.
set -euo pipefail
WITH_TESTS=0
if [ "${1:-}" = "--tests" ]; then WITH_TESTS=1; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  # The linker of the build: much faster than the default one on the large test executables.
  mold
  libsqlite3-dev
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  nlohmann-json3-dev libre2-dev libfmt-dev libicu-dev
  # The fast JSON reader of stored documents.
  libsimdjson-dev
  # The Secret Service client, and the session bus and keyring daemon its tests run.
  libsecret-1-dev dbus gnome-keyring
  libarchive-dev libtomlplusplus-dev zlib1g-dev
  # The decoder of the default window icon.
  libpng-dev
  python3 python3-pip
  # The client that the README's way in calls the HTTP API with.
  curl
  # The browser that the studio's browser package drives for screenshots and thumbnails.
  chromium
  # The desktop program's window.
  libwebkit2gtk-4.1-dev
)

if [ "$WITH_TESTS" = 1 ]; then
  PACKAGES+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    # The race checker (helgrind) that the HTTP client's stress test runs under.
    valgrind
    wrk
    # The static server that the steps route's benchmark answers beside.
    nginx
    # The virtual display and the screen capture that the window's tests use.
    xvfb xauth x11-apps
  )
  # The npm client, which fetches the SQLite sources of the damage tests' reference shell
  # (install-sqlite-shell.sh), unless a Node.js install already brings its own.
  if ! command -v npm >/dev/null; then
    PACKAGES+=(npm)
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# uv, pinned, from the Python package index.
bash "$(dirname "$0")/install-uv.sh"
if [ "$WITH_TESTS" = 1 ]; then
  # SQLite's own shell with the page access of its .recover, which the damage tests compare with.
  bash "$(dirname "$0")/install-sqlite-shell.sh"
fi
