#!/usr/bin/env bash
# Fills the tests' uv cache (KESTRIN_UV_CACHE, or ~/.cache/kestrin-uv as tests/support reads it)
# with the packages the tests' environments install from the package index, so that a cold cache
# is filled once, while the build keeps the cores busy, rather than by many tests at once. What it
# cannot fetch the tests fetch themselves: a failure here fails nothing.
set -uo pipefail
cd "$(dirname "$0")/.."
UV=$(ls -d .tools/uv-*/bin/uv 2>/dev/null | tail -n 1)
[ -n "$UV" ] || { echo "warm-uv-cache: no uv in .tools/"; exit 0; }
CACHE=${KESTRIN_UV_CACHE:-${HOME:-/tmp}/.cache/kestrin-uv}
mkdir -p "$CACHE"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sets the environments resolve: a research session's, a generated project's, and the tools
# the wheel builds and the Python tests use.
research=(pandas numpy scipy requests httpx sqlalchemy beautifulsoup4 lxml pyarrow python-calamine
  scikit-learn duckdb statsmodels polars psycopg2-binary pymysql pyodbc boto3 matplotlib flask
  waitress psutil tabulate sympy)
project=(gunicorn "waitress==3.0.2" "pandas>=2.2.3" "numpy>=1.23.0" "pyarrow>=19.0.0,<20.0.0"
  "openpyxl>=3.0.0" "statsmodels>=0.14.0" "flask-caching>=2.3.1" "opentelemetry-api>=1.20.0"
  "opentelemetry-sdk>=1.20.0" "opentelemetry-exporter-otlp-proto-http>=1.20.0" "pytz>=2025.2"
  "tzcron>=1.0.0" "setuptools>=82.0.0" "psutil>=5.9.0" flask matplotlib requests)
tools=(pytest hatchling)

status=0
i=0
for set in research project tools; do
  declare -n pkgs=$set
  i=$((i + 1))
  "$UV" venv --quiet --cache-dir "$CACHE" --python python3 "$work/env$i" || { status=1; continue; }
  "$UV" pip install --quiet --cache-dir "$CACHE" --python "$work/env$i/bin/python" "${pkgs[@]}" ||
    status=1
done
if [ "$status" -eq 0 ]; then echo "warm-uv-cache: done"; else echo "warm-uv-cache: some sets failed"; fi
exit 0
