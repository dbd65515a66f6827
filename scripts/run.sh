#!/usr/bin/env bash
# Installs what is missing, builds, and runs the desktop program (with its backend in process) on
# the user's data folder; without a session bus, inside a private one with a keyring of its own
# (scripts/with-session-keyring.sh), so that it can sign in and keep credentials.
set -euo pipefail
cd "$(dirname "$0")/.."
# Standard output is the program's alone (a headless run's JSON lines from the first line on):
# what the install and the build say goes to standard error.
bash scripts/install-deps.sh >&2
bash scripts/build.sh -DKESTRIN_BUILD_TESTS=OFF -DKESTRIN_BUILD_BENCH=OFF >&2
UV_VERSION=$(sed -n "s/^UV_VERSION=//p" scripts/install-uv.sh)
exec bash scripts/with-session-keyring.sh build/bin/vexora-studio --sidecar-path "$PWD/.tools/uv-${UV_VERSION}/bin" \
  --resources-path "$PWD/build/resources" "$@"
