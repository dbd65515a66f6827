"""What sets the species apart: petal and sepal scatter plots, and petal length by species."""

import vexora.express as vx

from artifacts.load_iris import SPECIES, load_iris

_LABELS = {
    "sepal_length": "Sepal length (cm)",
    "sepal_width": "Sepal width (cm)",
    "petal_length": "Petal length (cm)",
    "petal_width": "Petal width (cm)",
    "species": "Species",
}


def display():
    iris = load_iris()
    iris["species"] = iris["species"].astype(str)
    orders = {"species": SPECIES}
    petals = vx.scatter(
        iris, x="petal_length", y="petal_width", color="species", category_orders=orders,
        labels=_LABELS, title="Petals separate the species cleanly",
    )
    sepals = vx.scatter(
        iris, x="sepal_length", y="sepal_width", color="species", category_orders=orders,
        labels=_LABELS, title="Sepals overlap for versicolor and virginica",
    )
    lengths = vx.box(
        iris, x="species", y="petal_length", color="species", category_orders=orders,
        labels=_LABELS, title="Petal length by species",
    )
    return [petals, sepals, lengths]
