"""The iris flower measurements: 150 flowers, 50 of each of three species, four measures in cm."""

import io

import pandas as pd

SPECIES = ["setosa", "versicolor", "virginica"]
MEASURES = ["sepal_length", "sepal_width", "petal_length", "petal_width"]

_MEASUREMENTS = """\
@IRIS_CSV@"""


def load_iris():
    frame = pd.read_csv(io.StringIO(_MEASUREMENTS))
    frame["species"] = pd.Categorical(frame["species"], categories=SPECIES)
    return frame


def display():
    iris = load_iris()
    return {"title": f"{len(iris)} flowers, {iris['species'].nunique()} species, "
                     f"{len(MEASURES)} measurements (cm)",
            "df": iris}
