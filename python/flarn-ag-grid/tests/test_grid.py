"""The data grid in a served layout, built from a data frame as the preview's data view does."""

import flarn
import flarn_ag_grid
import flarn_design_kit as fdk
import pandas as pd
import pytest


def serve_layout(layout):
    app = flarn.Flarn(__name__)
    app.layout = layout
    return app.server.test_client().get("/_flarn-layout")


def test_grid_of_a_frame_serialises_rows_columns_and_options():
    df = pd.DataFrame({"region": ["East", None], "revenue": [1.5, float("nan")],
                       "day": pd.to_datetime(["2024-01-01", "2024-01-02"])})
    grid = flarn_ag_grid.AgGrid(
        id="data-grid",
        rowData=df.to_dict("records"),
        columnDefs=[{"field": c} for c in df.columns],
        flarnGridOptions={"pagination": True, "paginationAutoPageSize": True},
        style={"height": "50vh", "width": "100%"},
    )
    answer = serve_layout(fdk.Card(grid))
    assert answer.status_code == 200
    props = answer.get_json()["props"]["children"]["props"]
    assert props["rowData"] == [
        {"region": "East", "revenue": 1.5, "day": "2024-01-01T00:00:00"},
        {"region": None, "revenue": None, "day": "2024-01-02T00:00:00"},
    ]
    assert props["columnDefs"] == [{"field": "region"}, {"field": "revenue"}, {"field": "day"}]
    assert props["flarnGridOptions"] == {"pagination": True, "paginationAutoPageSize": True}
    assert props["style"] == {"height": "50vh", "width": "100%"}


@pytest.mark.parametrize(
    "rows, columns",
    [([{"a": 1, "b": 2}], [{"field": "a"}, {"field": "b"}]), ([], None), (None, None)],
)
def test_columns_default_to_the_keys_of_the_first_row(rows, columns):
    assert flarn_ag_grid.AgGrid(id="g", rowData=rows).columnDefs == columns


def test_grid_script_is_served():
    client = flarn.Flarn(__name__).server.test_client()
    url = "/_flarn-component-suites/flarn_ag_grid/grid.js"
    assert url in client.get("/_resources").get_json()["scripts"]
    assert "AgGrid" in client.get(url).get_data(as_text=True)
