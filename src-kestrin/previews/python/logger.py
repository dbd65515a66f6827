"""JSON logging and compact data summaries for a generated app.

Every record of `logger` is one JSON object on standard output, which the preview's log
captures line by line; `tbl` and `schema` turn a table into short text fit for a log line.
"""

import json
import logging
import os
import sys
import traceback
from datetime import datetime, timezone

import pandas as pd

# The SQL variants need the app's read-only DuckDB connection; previews work on data frames.
USE_DUCKDB = False


def _get_use_duckdb():
    return USE_DUCKDB


pd.set_option("display.max_columns", None)
pd.set_option("display.width", None)
pd.set_option("display.max_colwidth", 100)

_NUMERIC_SQL_TYPES = {
    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
    "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE", "DECIMAL", "REAL",
}
_DATETIME_SQL_TYPES = {"DATE", "TIME", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"}


def _separator(hidden_rows):
    return f"── {hidden_rows} more rows ──"


def tbl_pandas(df, head=75, tail=75):
    rows, cols = df.shape
    header = f"{rows} rows, {cols} columns"
    if rows <= head + tail:
        return header + "\n" + df.to_string(index=False)
    shown = pd.concat([df.head(head), df.tail(tail)])
    lines = shown.to_string(index=False).split("\n")
    lines.insert(head + 1, _separator(rows - head - tail))
    return header + "\n" + "\n".join(lines)


def _readonly_conn():
    from data import get_readonly_conn

    return get_readonly_conn()


def tbl_duckdb(sql, head=75, tail=75):
    conn = _readonly_conn()
    rows = conn.execute(f"SELECT COUNT(*) FROM ({sql}) AS subq").fetchone()[0]
    cols = len(conn.execute(f"{sql} LIMIT 1").description)
    header = f"{rows} rows, {cols} columns"
    if rows <= head + tail:
        return header + "\n" + conn.execute(sql).df().to_string(index=False)
    first = conn.execute(f"{sql} LIMIT {head}").df()
    last = conn.execute(f"{sql} LIMIT {tail} OFFSET {rows - tail}").df()
    lines = pd.concat([first, last]).to_string(index=False).split("\n")
    lines.insert(head + 1, _separator(rows - head - tail))
    return header + "\n" + "\n".join(lines)


def tbl(data, head=75, tail=75):
    if isinstance(data, pd.DataFrame):
        return tbl_pandas(data, head, tail)
    if isinstance(data, str) and _get_use_duckdb():
        return tbl_duckdb(data, head, tail)
    return "Unsupported data type for tbl()"


def _null_label(name, nulls, rows):
    if not nulls:
        return str(name)
    share = nulls / rows * 100 if rows else 0.0
    pct = "<0.1%" if 0 < share < 0.1 else f"{share:.1f}%"
    return f"{name} ({pct}, {nulls} null)"


def _cut(text, max_width):
    return text if len(text) <= max_width else text[: max_width - 3] + "..."


def _summary_lines(rows, total_cols, entries, remaining, max_width):
    lines = [f"Data summary: {rows} rows, {total_cols} columns"]
    width = max((len(label) for label, _ in entries), default=0) + 2
    for label, value in entries:
        lines.append(f"{label + ':':<{width}} {_cut(value, max_width)}")
    if remaining > 0:
        lines.append(f"... and {remaining} more columns")
    return "\n".join(lines)


def schema_pandas(df, top_n=5, max_cols=150, max_width=250):
    rows = len(df)
    shown = list(df.columns[:max_cols])
    remaining = len(df.columns) - len(shown)
    entries = []
    for name in shown:
        col = df[name]
        label = _null_label(name, int(col.isna().sum()), rows)
        if pd.api.types.is_numeric_dtype(col) and not pd.api.types.is_bool_dtype(col):
            value = (f"{col.min()} to {col.max()}, mean={col.mean():.1f}, "
                     f"median={col.median():.1f}")
        elif pd.api.types.is_datetime64_any_dtype(col):
            value = f"{col.min()} to {col.max()}"
        else:
            counts = col.value_counts().head(top_n)
            top = ", ".join(f'"{v}" ({c})' for v, c in counts.items())
            value = f"{top}, {col.nunique()} unique"
        entries.append((label, value))
    return _summary_lines(rows, len(df.columns), entries, remaining, max_width)


def schema_duckdb(sql, top_n=5, max_cols=150, max_width=250):
    conn = _readonly_conn()
    rows = conn.execute(f"SELECT COUNT(*) FROM ({sql}) AS subq").fetchone()[0]
    description = conn.execute(f"{sql} LIMIT 0").description
    shown = description[:max_cols]
    remaining = len(description) - len(shown)
    nulls = [0] * len(shown)
    if shown:
        sums = ", ".join(
            f'SUM(CASE WHEN "{d[0]}" IS NULL THEN 1 ELSE 0 END)' for d in shown
        )
        nulls = [int(n or 0) for n in conn.execute(f"SELECT {sums} FROM ({sql}) AS subq").fetchone()]
    entries = []
    for (name, kind, *_), null_count in zip(shown, nulls):
        base = str(kind).upper().split("(")[0].strip()
        label = _null_label(name, null_count, rows)
        if base in _NUMERIC_SQL_TYPES:
            lo, hi, mean, median = conn.execute(
                f'SELECT MIN("{name}"), MAX("{name}"), AVG("{name}"), MEDIAN("{name}") '
                f"FROM ({sql}) AS subq"
            ).fetchone()
            value = f"{lo} to {hi}"
            if mean is not None and median is not None:
                value += f", mean={mean:.1f}, median={median:.1f}"
        elif base in _DATETIME_SQL_TYPES:
            lo, hi = conn.execute(
                f'SELECT MIN("{name}"), MAX("{name}") FROM ({sql}) AS subq'
            ).fetchone()
            value = f"{lo} to {hi}"
        else:
            unique = conn.execute(
                f'SELECT COUNT(DISTINCT "{name}") FROM ({sql}) AS subq'
            ).fetchone()[0]
            counts = conn.execute(
                f'SELECT "{name}", COUNT(*) AS c FROM ({sql}) AS subq '
                f'WHERE "{name}" IS NOT NULL GROUP BY "{name}" ORDER BY c DESC LIMIT {top_n}'
            ).fetchall()
            top = ", ".join(f'"{v}" ({c})' for v, c in counts)
            value = f"{top}, {unique} unique"
        entries.append((label, value))
    return _summary_lines(rows, len(description), entries, remaining, max_width)


def schema(data, top_n=5, max_cols=150, max_width=250):
    if isinstance(data, pd.DataFrame):
        return schema_pandas(data, top_n, max_cols, max_width)
    if isinstance(data, str) and _get_use_duckdb():
        return schema_duckdb(data, top_n, max_cols, max_width)
    expected = "SQL string" if _get_use_duckdb() else "DataFrame"
    return "Unsupported data type for schema(), must be " + expected


def _get_request_id():
    try:
        from flask import g, has_request_context

        if has_request_context():
            return getattr(g, "request_id", None)
    except Exception:
        pass
    return None


_SKIPPED_FILES = (os.path.join("logging", "__init__.py"), "traceback.py", "logger.py")


def _get_call_stack():
    names = []
    for frame in traceback.extract_stack():
        path = frame.filename
        if not path.endswith(".py") or "site-packages" in path:
            continue
        if any(skipped in path for skipped in _SKIPPED_FILES):
            continue
        names.append(os.path.basename(path))
    return names


class JsonFormatter(logging.Formatter):
    def format(self, record):
        return json.dumps(
            {
                "timestamp": datetime.now(timezone.utc).isoformat(),
                "level": record.levelname.lower(),
                "message": record.getMessage(),
                "filename": record.filename,
                "lineno": record.lineno,
                "request_id": _get_request_id(),
                "call_stack": _get_call_stack(),
            }
        )


def _level_from_env():
    name = os.environ.get("LOG_LEVEL", "").upper()
    level = logging.getLevelName(name) if name else None
    return level if isinstance(level, int) else logging.WARNING


logger = logging.getLogger("generated_app")
logger.handlers.clear()
_handler = logging.StreamHandler(sys.stdout)
_handler.setFormatter(JsonFormatter())
logger.addHandler(_handler)
logger.setLevel(_level_from_env())
logger.propagate = False
