"""Figures laid out as a grid of subplots, each with its own axes (or a domain for pies)."""

from vexora.figures import Figure

_DOMAIN_TYPES = {
    "domain",
    "pie",
    "treemap",
    "sunburst",
    "icicle",
    "funnelarea",
    "table",
    "indicator",
    "sankey",
}


def _spans(count, spacing, weights, reverse=False):
    if count < 1:
        raise ValueError("a grid needs at least one row and one column")
    if not 0 <= spacing < 1 / max(count - 1, 1):
        raise ValueError(f"spacing must be between 0 and {1 / max(count - 1, 1):.3f}")
    weights = list(weights) if weights is not None else [1] * count
    if len(weights) != count or any(w <= 0 for w in weights):
        raise ValueError(f"expected {count} positive widths or heights, got {weights}")
    room = 1 - spacing * (count - 1)
    spans, start = [], 0.0
    for w in weights:
        size = room * w / sum(weights)
        spans.append([round(start, 6), round(start + size, 6)])
        start += size + spacing
    return spans[::-1] if reverse else spans


def make_subplots(
    rows=1,
    cols=1,
    shared_xaxes=False,
    shared_yaxes=False,
    start_cell="top-left",
    subplot_titles=None,
    column_widths=None,
    row_heights=None,
    specs=None,
    horizontal_spacing=None,
    vertical_spacing=None,
    x_title=None,
    y_title=None,
    figure=None,
    print_grid=False,
):
    """A figure with `rows` by `cols` subplots; add traces with `add_trace(trace, row=, col=)`."""
    if not isinstance(rows, int) or not isinstance(cols, int) or rows < 1 or cols < 1:
        raise ValueError(f"rows and cols must be positive whole numbers, not {rows!r} and {cols!r}")
    if start_cell not in ("top-left", "bottom-left"):
        raise ValueError(f"start_cell must be 'top-left' or 'bottom-left', not {start_cell!r}")
    specs = specs if specs is not None else [[{} for _ in range(cols)] for _ in range(rows)]
    if len(specs) != rows or any(len(r) != cols for r in specs):
        raise ValueError(f"specs must be {rows} lists of {cols} entries")
    hs = 0.2 / cols if horizontal_spacing is None else horizontal_spacing
    vs = 0.3 / rows if vertical_spacing is None else vertical_spacing
    xs = _spans(cols, hs, column_widths)
    ys = _spans(rows, vs, row_heights, reverse=start_cell == "top-left")
    fig = figure if figure is not None else Figure()
    layout, grid, titles = {}, {}, list(subplot_titles or [])
    count = 0
    secondaries = []
    for r in range(rows):
        for c in range(cols):
            wanted = specs[r][c]
            if wanted is None:
                continue
            span_c = min(int(wanted.get("colspan", 1)), cols - c)
            span_r = min(int(wanted.get("rowspan", 1)), rows - r)
            x = [xs[c][0], xs[c + span_c - 1][1]]
            top_row, bottom_row = r, r + span_r - 1
            y = sorted([ys[top_row][0], ys[top_row][1], ys[bottom_row][0], ys[bottom_row][1]])
            y = [y[0], y[-1]]
            cell = {"kind": "xy", "domain": {"x": x, "y": y}}
            if wanted.get("type", "xy") in _DOMAIN_TYPES:
                cell["kind"] = "domain"
            else:
                count += 1
                suffix = "" if count == 1 else str(count)
                cell["x"], cell["y"] = f"x{suffix}", f"y{suffix}"
                layout[f"xaxis{suffix}"] = {"domain": x, "anchor": cell["y"]}
                layout[f"yaxis{suffix}"] = {"domain": y, "anchor": cell["x"]}
                if wanted.get("secondary_y"):
                    secondaries.append(cell)
            grid[(r + 1, c + 1)] = cell
    for cell in secondaries:
        count += 1
        ref = f"y{count}"
        cell["secondary"] = ref
        layout[f"yaxis{count}"] = {"anchor": cell["x"], "overlaying": cell["y"], "side": "right"}
    _share(grid, rows, cols, layout, shared_xaxes, shared_yaxes, start_cell)
    notes = []
    for index, title in enumerate(titles):
        r, c = divmod(index, cols)
        cell = grid.get((r + 1, c + 1))
        if cell is None or not title:
            continue
        domain = cell["domain"]
        notes.append(
            {
                "text": str(title),
                "showarrow": False,
                "xref": "paper",
                "yref": "paper",
                "x": (domain["x"][0] + domain["x"][1]) / 2,
                "y": domain["y"][1],
                "xanchor": "center",
                "yanchor": "bottom",
                "font": {"size": 16},
            }
        )
    for text, x, y, angle in ((x_title, 0.5, 0, 0), (y_title, 0, 0.5, -90)):
        if text:
            notes.append(
                {
                    "text": str(text),
                    "showarrow": False,
                    "xref": "paper",
                    "yref": "paper",
                    "x": x,
                    "y": y,
                    "textangle": angle,
                    "font": {"size": 16},
                }
            )
    if notes:
        layout["annotations"] = notes
    fig.update_layout(layout)
    fig._grid = grid
    return fig


def _share(grid, rows, cols, layout, shared_x, shared_y, start_cell):
    bottom = rows if start_cell == "top-left" else 1
    if shared_x:
        for c in range(1, cols + 1):
            anchor = grid.get((bottom, c))
            for r in range(1, rows + 1):
                cell = grid.get((r, c))
                if cell is None or cell["kind"] != "xy" or anchor is None or cell is anchor:
                    continue
                if anchor["kind"] == "xy":
                    axis = layout[f"xaxis{cell['x'][1:]}"]
                    axis.update(matches=anchor["x"], showticklabels=False)
    if shared_y:
        for r in range(1, rows + 1):
            anchor = grid.get((r, 1))
            for c in range(2, cols + 1):
                cell = grid.get((r, c))
                if cell is None or cell["kind"] != "xy" or anchor is None or anchor["kind"] != "xy":
                    continue
                layout[f"yaxis{cell['y'][1:]}"].update(matches=anchor["y"], showticklabels=False)
