#!/usr/bin/env bash
# Installs the pinned uv from the Python package index into .tools/uv-<version>/ of the
# repository (the build finds it there). Does nothing when that version is already present.
set -euo pipefail
cd "$(dirname "$0")/.."
UV_VERSION=0.10.12
DEST=".tools/uv-${UV_VERSION}"
if [ -x "${DEST}/bin/uv" ] && "${DEST}/bin/uv" --version 2>/dev/null | grep -q " ${UV_VERSION}"; then
  exit 0
fi
rm -rf "${DEST}.partial"
python3 -m pip install --disable-pip-version-check --no-warn-script-location --root-user-action=ignore --quiet \
  --no-deps --only-binary=:all: --target "${DEST}.partial" "uv==${UV_VERSION}"
rm -rf "${DEST}"
mv "${DEST}.partial" "${DEST}"
echo "Installed uv in ${DEST}/bin: $("${DEST}/bin/uv" --version)"
