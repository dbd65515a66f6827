"""Four weeks of hourly carshare trip starts in six areas of the city, and a first look at them."""

import numpy as np
import pandas as pd

AREAS = ["Downtown", "Business Park", "University", "Old Town", "Waterfront", "Airport"]

# Relative demand by hour of day (0-23) for each area on a weekday and on a weekend day.
_WEEKDAY = {
    "Downtown": [2, 1, 1, 1, 2, 4, 9, 16, 20, 13, 10, 11, 13, 11, 10, 12, 17, 21, 18, 13, 10, 8, 6, 4],
    "Business Park": [1, 0, 0, 0, 1, 3, 10, 22, 25, 10, 6, 6, 8, 6, 6, 9, 19, 24, 12, 5, 3, 2, 1, 1],
    "University": [3, 2, 1, 1, 1, 1, 2, 5, 9, 11, 11, 12, 13, 12, 12, 13, 14, 14, 13, 12, 11, 9, 7, 5],
    "Old Town": [6, 4, 2, 1, 1, 1, 2, 4, 6, 6, 7, 9, 10, 9, 8, 9, 11, 13, 16, 18, 19, 18, 14, 10],
    "Waterfront": [2, 1, 1, 0, 0, 1, 2, 4, 5, 6, 8, 10, 12, 12, 11, 11, 12, 13, 14, 13, 11, 8, 5, 3],
    "Airport": [3, 2, 2, 4, 8, 12, 13, 11, 9, 8, 8, 8, 9, 9, 9, 10, 11, 12, 13, 12, 11, 10, 8, 5],
}
_WEEKEND = {
    "Downtown": [5, 4, 2, 1, 1, 1, 2, 3, 5, 8, 11, 13, 14, 14, 13, 13, 13, 13, 12, 11, 10, 9, 8, 6],
    "Business Park": [1, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 3, 3, 3, 2, 2, 1, 1, 1, 1],
    "University": [5, 4, 2, 1, 1, 1, 1, 2, 3, 5, 7, 8, 9, 9, 9, 9, 9, 9, 10, 11, 12, 11, 9, 7],
    "Old Town": [12, 9, 6, 3, 1, 1, 1, 2, 4, 6, 9, 12, 14, 14, 13, 13, 14, 16, 19, 22, 24, 23, 20, 16],
    "Waterfront": [3, 2, 1, 1, 0, 1, 1, 3, 6, 10, 15, 19, 22, 23, 23, 22, 20, 18, 16, 14, 11, 8, 6, 4],
    "Airport": [3, 2, 2, 3, 6, 10, 12, 11, 10, 9, 9, 9, 9, 9, 10, 11, 12, 13, 13, 12, 11, 10, 8, 5],
}
# Fleet size differs by area, so does the overall level of demand.
_SCALE = {"Downtown": 2.4, "Business Park": 1.5, "University": 1.3, "Old Town": 1.6,
          "Waterfront": 1.1, "Airport": 0.9}


def load_trips(seed=20240301):
    """Trip starts per area and hour over 28 days from 4 March 2024; the same for the same seed."""
    rng = np.random.default_rng(seed)
    rows = []
    for day in pd.date_range("2024-03-04", periods=28, freq="D"):
        weekend = day.dayofweek >= 5
        for area in AREAS:
            profile = (_WEEKEND if weekend else _WEEKDAY)[area]
            day_factor = rng.normal(1.0, 0.08)
            for hour, level in enumerate(profile):
                expected = max(level * _SCALE[area] * day_factor, 0.0)
                rows.append((day + pd.Timedelta(hours=hour), area, int(rng.poisson(expected))))
    trips = pd.DataFrame(rows, columns=["start_hour", "area", "trips"])
    trips["date"] = trips["start_hour"].dt.date
    trips["hour"] = trips["start_hour"].dt.hour
    trips["day_type"] = np.where(trips["start_hour"].dt.dayofweek >= 5, "Weekend", "Weekday")
    return trips


def display():
    trips = load_trips()
    overview = (
        trips.groupby("area")
        .agg(
            hours_observed=("trips", "size"),
            total_trips=("trips", "sum"),
            mean_trips_per_hour=("trips", "mean"),
            busiest_hour_trips=("trips", "max"),
            hours_without_trips=("trips", lambda s: int((s == 0).sum())),
        )
        .reindex(AREAS)
        .reset_index()
    )
    overview["mean_trips_per_hour"] = overview["mean_trips_per_hour"].round(2)
    return {"title": f"{len(trips):,} area-hours from {trips['date'].min()} to {trips['date'].max()}",
            "df": overview}
