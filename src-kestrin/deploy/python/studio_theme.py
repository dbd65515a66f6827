"""Light theme for deployed applications.

The constants match the studio's display wrapper and the display utilities of the code runner,
so that a deployed result looks as it did in the studio. The module ships with every deployment:
the LLM or a user can change the deployed app's look here without touching the wrapper.
"""

import vexora.figures as vf
import vexora.io as vio

PAPER_BGCOLOR = "#ffffff"
PLOT_BGCOLOR = "#ffffff"
TEXT_COLOR = "#1c2024"
MUTED_COLOR = "#60646c"
FONT_FAMILY = "Inter, -apple-system, BlinkMacSystemFont, sans-serif"
MONO_FAMILY = "ui-monospace, SFMono-Regular, Menlo, monospace"
GRID_COLOR = "#d9d9e0"
HEADER_BG = "#f0f0f3"
CELL_BG = "#ffffff"
# Violet, green, orange, pink, teal.
COLORWAY = ["#845EEE", "#55B685", "#E9A23B", "#DA5597", "#52B3D0"]
# The base colour of the table gradient.
VIOLET_RGB = (132, 94, 238)
# How tables are coloured: "column", "row", "table" or "none".
TABLE_FORMAT_MODE = "column"

_AXIS = dict(gridcolor=GRID_COLOR, linecolor=GRID_COLOR, zerolinecolor=GRID_COLOR, automargin=True)
_GRID = dict(gridcolor=GRID_COLOR, linecolor=GRID_COLOR)

# Defaults only: a figure's own layout settings take precedence.
TEMPLATE = dict(
    layout=dict(
        paper_bgcolor=PAPER_BGCOLOR,
        plot_bgcolor=PLOT_BGCOLOR,
        colorway=COLORWAY,
        autosize=True,
        font=dict(family=FONT_FAMILY, color=TEXT_COLOR, size=12),
        hoverlabel=dict(bgcolor=HEADER_BG, bordercolor=GRID_COLOR, font=dict(color=TEXT_COLOR)),
        legend=dict(font=dict(color=TEXT_COLOR)),
        margin=dict(l=50, r=30, t=40, b=40),
        xaxis=_AXIS,
        yaxis=_AXIS,
        scene=dict(
            bgcolor=PLOT_BGCOLOR,
            xaxis=dict(gridcolor=GRID_COLOR, linecolor=GRID_COLOR, zerolinecolor=GRID_COLOR),
            yaxis=dict(gridcolor=GRID_COLOR, linecolor=GRID_COLOR, zerolinecolor=GRID_COLOR),
            zaxis=dict(gridcolor=GRID_COLOR, linecolor=GRID_COLOR, zerolinecolor=GRID_COLOR),
        ),
        polar=dict(bgcolor=PLOT_BGCOLOR, radialaxis=_GRID, angularaxis=_GRID),
        ternary=dict(bgcolor=PLOT_BGCOLOR, aaxis=_GRID, baxis=_GRID, caxis=_GRID),
        smith=dict(bgcolor=PLOT_BGCOLOR, realaxis=_GRID, imaginaryaxis=_GRID),
        geo=dict(
            bgcolor=PLOT_BGCOLOR,
            showframe=False,
            lataxis=dict(showgrid=True, gridcolor=GRID_COLOR),
            lonaxis=dict(showgrid=True, gridcolor=GRID_COLOR),
        ),
        mapbox=dict(style="carto-positron"),
        map=dict(style="carto-positron"),
    )
)

# Importing the module is enough to make the template available by name, where the plotting
# library keeps a registry of templates; otherwise figures take the template itself.
_registry = getattr(vio, "templates", None)
REGISTERED = _registry is not None
if REGISTERED:
    _registry["studio"] = getattr(getattr(vf, "layout", None), "Template", dict)(**TEMPLATE)
