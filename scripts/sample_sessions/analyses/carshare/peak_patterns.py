"""How peak hours differ by area: hourly profiles, and each area's peak on weekdays and weekends."""

import pandas as pd
import vexora.express as vx

from artifacts.inspect_data import AREAS, load_trips


def display():
    trips = load_trips()
    profile = trips.groupby(["day_type", "area", "hour"], as_index=False)["trips"].mean()

    weekday = profile[profile["day_type"] == "Weekday"]
    lines = vx.line(
        weekday, x="hour", y="trips", color="area", category_orders={"area": AREAS},
        labels={"hour": "Hour of day", "trips": "Average trips", "area": "Area"},
        title="Weekday demand through the day",
    )

    peaks = profile.loc[profile.groupby(["day_type", "area"])["trips"].idxmax()]
    peaks = peaks.rename(columns={"hour": "peak_hour", "trips": "peak_trips"})
    peak_bars = vx.bar(
        peaks, x="area", y="peak_hour", color="day_type", barmode="group",
        category_orders={"area": AREAS, "day_type": ["Weekday", "Weekend"]},
        labels={"area": "Area", "peak_hour": "Peak hour", "day_type": "Day type"},
        title="Peak hour by area, weekday vs weekend",
    )
    peak_bars.update_yaxes(range=[0, 24], dtick=3)
    return [lines, peak_bars]
