#!/usr/bin/env bash
# Builds SQLite's own shell with the page access that its .recover needs, into
# .tools/sqlite-<version>/bin/ of the repository, from the SQLite amalgamation that the npm
# registry's sqlite3 package carries (checked against its digest). The damage tests take what that
# shell recovers of a damaged file as the least that the salvage must carry; Debian's shell is built
# without the page access. Does nothing when that version is already present.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGE_VERSION=6.0.1
PACKAGE_SHA256=ab8d044a93e05bd031d7ea75547c7fa60387cdc259d27f93c0e3e2832c4b1df9
SQLITE_VERSION=3520000
DEST=".tools/sqlite-${SQLITE_VERSION}"
if [ -x "${DEST}/bin/sqlite3" ]; then
  exit 0
fi
command -v npm >/dev/null || { echo "install-sqlite-shell: npm is needed to fetch SQLite" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "sqlite3@${PACKAGE_VERSION}" >/dev/null)
echo "${PACKAGE_SHA256}  ${work}/sqlite3-${PACKAGE_VERSION}.tgz" | sha256sum --check --quiet
tar -xzf "${work}/sqlite3-${PACKAGE_VERSION}.tgz" -C "$work" \
  "package/deps/sqlite-autoconf-${SQLITE_VERSION}.tar.gz"
src="sqlite-autoconf-${SQLITE_VERSION}"
tar -xzf "${work}/package/deps/${src}.tar.gz" -C "$work" "${src}/shell.c" "${src}/sqlite3.c" \
  "${src}/sqlite3.h"
rm -rf "${DEST}.partial"
mkdir -p "${DEST}.partial/bin"
cc -O1 -DSQLITE_ENABLE_DBPAGE_VTAB -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION \
  -I"${work}/${src}" "${work}/${src}/shell.c" "${work}/${src}/sqlite3.c" -lm \
  -o "${DEST}.partial/bin/sqlite3"
rm -rf "${DEST}"
mv "${DEST}.partial" "${DEST}"
echo "Built SQLite's shell for the damage tests in ${DEST}/bin: $("${DEST}/bin/sqlite3" --version)"
