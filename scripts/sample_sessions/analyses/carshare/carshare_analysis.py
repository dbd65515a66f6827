"""Where demand is highest: total trips by area, and the area-by-hour demand grid."""

import pandas as pd
import vexora.express as vx

from artifacts.inspect_data import AREAS, load_trips


def display():
    trips = load_trips()
    days = trips["date"].nunique()

    by_area = trips.groupby("area", as_index=False)["trips"].sum()
    by_area["trips_per_day"] = (by_area["trips"] / days).round(1)
    by_area = by_area.sort_values("trips_per_day", ascending=False)
    totals = vx.bar(
        by_area, x="area", y="trips_per_day", text_auto=True,
        labels={"area": "Area", "trips_per_day": "Trips per day"},
        title="Average daily trips by area",
    )

    grid = trips.pivot_table(index="area", columns="hour", values="trips", aggfunc="mean")
    grid = grid.reindex(by_area["area"])
    heatmap = vx.imshow(
        grid.round(1), aspect="auto",
        labels={"x": "Hour of day", "y": "Area", "color": "Trips per hour"},
        title="Average trips per hour by area",
    )
    return [totals, heatmap]
