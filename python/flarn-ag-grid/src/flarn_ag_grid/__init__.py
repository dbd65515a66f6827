"""A data grid for Flarn apps.

`AgGrid(id=..., rowData=records, columnDefs=[{"field": name, "headerName": ...}],
flarnGridOptions={"pagination": True, "paginationPageSize": 20 or "paginationAutoPageSize": True},
style={...})`: rows are dicts, columns name the key they show; a click on a header sorts by it.
"""

import os

import flarn
from flarn import Component

__version__ = "32.3.1"

NAMESPACE = "flarn_ag_grid"
flarn.register_component_suite(
    NAMESPACE,
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "_static"),
    ["grid.js"],
)


class AgGrid(Component):
    _namespace = NAMESPACE

    def __init__(self, id=None, rowData=None, columnDefs=None, **props):
        if columnDefs is None and rowData:
            columnDefs = [{"field": key} for key in rowData[0]]
        super().__init__(id=id, rowData=rowData, columnDefs=columnDefs, **props)


__all__ = ["AgGrid"]
