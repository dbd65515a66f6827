"""JSON encoding of figures and of the values that data frames put into them."""

import datetime
import decimal
import json


class VexoraJSONEncoder(json.JSONEncoder):
    """Writes arrays as lists, dates and times in ISO form, missing values as null.

    Floats that are not finite are written as NaN and Infinity, as the standard encoder does;
    readers that need strict JSON replace them.
    """

    def default(self, o):
        if hasattr(o, "to_vexora_json"):
            return o.to_vexora_json()
        if _is_missing(o):
            return None
        if isinstance(o, (datetime.datetime, datetime.date, datetime.time)):
            return o.isoformat()
        if hasattr(o, "isoformat"):  # pandas and numpy time stamps
            return o.isoformat()
        if isinstance(o, datetime.timedelta) or type(o).__name__ in (
            "Timedelta",
            "Period",
            "Interval",
        ):
            return str(o)
        if isinstance(o, decimal.Decimal):
            return float(o)
        if getattr(getattr(o, "dtype", None), "kind", None) == "M":
            # numpy writes nanosecond times as whole numbers; microseconds come out as datetimes.
            return o.astype("datetime64[us]").tolist()
        if hasattr(o, "tolist"):
            return o.tolist()
        if isinstance(o, (set, frozenset, range)):
            return list(o)
        if isinstance(o, complex):
            return str(o)
        if isinstance(o, bytes):
            return o.decode("utf-8", "replace")
        return super().default(o)


def _is_missing(o):
    # pandas.NA and pandas.NaT, without importing pandas for figures that never touch it.
    return type(o).__name__ in ("NAType", "NaTType")
