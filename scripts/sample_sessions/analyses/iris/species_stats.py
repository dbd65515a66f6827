"""Each species' mean and spread per measurement, and how far apart the species' means lie."""

import pandas as pd

from artifacts.load_iris import MEASURES, SPECIES, load_iris


def display():
    iris = load_iris()
    grouped = iris.groupby("species", observed=True)[MEASURES]
    means = grouped.mean()
    spread = grouped.std()
    rows = []
    for measure in MEASURES:
        row = {"measure": measure}
        for species in SPECIES:
            row[f"{species}_mean"] = round(float(means.loc[species, measure]), 2)
            row[f"{species}_std"] = round(float(spread.loc[species, measure]), 2)
        # Distance between the extreme species' means in units of the pooled spread: how well
        # the measure alone tells the species apart.
        pooled = float(spread[measure].mean())
        row["separation"] = round(float(means[measure].max() - means[measure].min()) / pooled, 2)
        rows.append(row)
    table = pd.DataFrame(rows).sort_values("separation", ascending=False)
    return {"title": "Species means and standard deviations (cm)", "df": table}
