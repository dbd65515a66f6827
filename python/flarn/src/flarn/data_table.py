"""A plain data table: `DataTable(data=rows, columns=[{"name", "id"}], page_size=...)`.

Style props (style_table, style_header, style_cell, style_data, style_data_conditional with
{"if": {"filter_query", "column_id"}, ...style}) are applied by the page renderer.
"""

from ._component import make_component

DataTable = make_component("DataTable", "flarn_table")

__all__ = ["DataTable"]
