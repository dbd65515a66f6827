"""The page's renderer in a real browser: components that a callback adds run their own
callbacks, outputs feed the callbacks that read them, and held-back callbacks stay quiet."""

import html as markup
import json
import re
import shutil
import subprocess
from html.parser import HTMLParser

import flarn
import pytest
from flarn import ALL, Input, Output, dcc, html
from flarn._app import DEFAULT_INDEX

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")


def rendered_dom(url):
    if BROWSER is None:
        pytest.skip("no chromium on this machine")
    return subprocess.run(
        [BROWSER, "--headless=new", "--no-sandbox", "--disable-gpu",
         "--virtual-time-budget=5000", "--dump-dom", url],
        capture_output=True, text=True, timeout=60,
    ).stdout


def test_callbacks_of_added_components_and_chained_outputs_run(serve):
    held_back = []
    app = flarn.Flarn(__name__)
    app.layout = html.Div([dcc.Store(id="choice", data="sales"), html.Div(id="content")])

    @app.callback(Output("content", "children"), Input("choice", "data"))
    def content(choice):
        return html.Div(
            [
                dcc.Dropdown(id="region", options=["East", "West"], value="West"),
                html.Span(id="label"),
                html.Button("Edit", id={"type": "edit", "index": choice}),
            ]
        )

    @app.callback(Output("label", "children"), Input("region", "value"))
    def label(region):
        return f"region {region}"

    @app.callback(Output("label", "title"), Input("label", "children"))
    def title(text):
        return f"seen {text}"

    @app.callback(
        Output("choice", "data"),
        Input({"type": "edit", "index": ALL}, "n_clicks"),
        prevent_initial_call=True,
    )
    def edit(clicks):
        held_back.append(clicks)
        return "edited"

    dom = rendered_dom(serve(app) + "/")
    assert '<span id="label" title="seen region West">region West</span>' in dom
    assert held_back == []


def test_data_table_colours_the_cells_its_filter_queries_match(serve):
    from flarn.data_table import DataTable

    app = flarn.Flarn(__name__)
    app.layout = DataTable(
        data=[{"n": 1, "k": "a"}, {"n": 5, "k": "b"}],
        columns=[{"name": "n", "id": "n"}, {"name": "k", "id": "k"}],
        style_data_conditional=[
            {"if": {"filter_query": "{n} >= 2 && {n} < 10", "column_id": "n"},
             "backgroundColor": "rgba(132,94,238,0.3)"},
            {"if": {"filter_query": '{k} = "a"'}, "color": "red"},
        ],
    )
    dom = rendered_dom(serve(app) + "/")
    assert '<td style="background-color: rgba(132, 94, 238, 0.3);">5</td>' in dom
    assert '<td style="color: red;">1</td><td style="color: red;">a</td>' in dom
    assert "<td>b</td>" in dom


def test_a_timer_inside_a_re_rendered_component_keeps_one_beat(serve):
    app = flarn.Flarn(__name__)
    app.layout = html.Div(
        html.Div([dcc.Interval(id="tick", interval=1000), html.Span(id="count")], id="box")
    )

    @app.callback(Output("box", "style"), Input("tick", "n_intervals"), prevent_initial_call=True)
    def restyle(n):
        return {"color": "red" if n % 2 else "blue"}

    @app.callback(Output("count", "children"), Input("tick", "n_intervals"))
    def count(n):
        return f"ticks {n}"

    dom = rendered_dom(serve(app) + "/")
    ticks = int(re.search(r"ticks (\d+)", dom).group(1))
    # Five seconds of page time at one tick a second.
    assert 3 <= ticks <= 6, ticks


def test_components_rendered_again_under_their_old_ids_run_their_callbacks_again(serve):
    runs = []
    app = flarn.Flarn(__name__)
    app.layout = html.Div(
        [dcc.Interval(id="once", interval=500, max_intervals=1), html.Div(id="content")]
    )

    @app.callback(Output("content", "children"), Input("once", "n_intervals"))
    def content(n):
        return html.Div([dcc.Store(id="pick", data=f"pass {n}"), html.Span(id="label")])

    @app.callback(Output("label", "children"), Input("pick", "data"))
    def label(data):
        runs.append(data)
        return data

    dom = rendered_dom(serve(app) + "/")
    assert '<span id="label">pass 1</span>' in dom
    assert runs == ["pass None", "pass 1"]


class _Drawn(HTMLParser):
    """The rectangles and texts drawn in each of the graphs named, by the graph's id."""

    def __init__(self, ids):
        super().__init__()
        self._ids, self.graphs, self._in, self._text = ids, {}, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "div" and attrs.get("id") in self._ids:
            self._in = attrs["id"]
            self.graphs[self._in] = {"rect": [], "text": []}
        elif tag in ("rect", "text") and self._in:
            self.graphs[self._in][tag].append(attrs)
            if tag == "text":
                self._text = attrs
                attrs["content"] = ""

    def handle_data(self, data):
        if self._text is not None:
            self._text["content"] += data

    def handle_endtag(self, tag):
        if tag == "text":
            self._text = None


def test_bars_lie_along_their_orientation_with_each_axis_under_its_own_title(serve):
    countries, people = ["Chad", "Peru", "Kenya", "Japan"], [18, 34, 55, 125]
    titles = {"xaxis": {"title": {"text": "XTITLE"}}, "yaxis": {"title": {"text": "YTITLE"}}}
    figures = {
        # A top list as horizontal bars: the countries are its y, the numbers its x.
        "across": {"data": [{"type": "bar", "orientation": "h", "x": people, "y": countries,
                             "marker": {"color": "#123456"}}], "layout": titles},
        "upright": {"data": [{"type": "bar", "x": countries, "y": people,
                              "marker": {"color": "#123456"}}], "layout": titles},
    }
    app = flarn.Flarn(__name__)
    app.layout = html.Div([dcc.Graph(id=name, figure=f) for name, f in figures.items()])
    drawn = _Drawn(set(figures))
    drawn.feed(rendered_dom(serve(app) + "/"))

    for name, horizontal in (("across", True), ("upright", False)):
        shapes = drawn.graphs[name]
        bars = [{k: float(r[k]) for k in ("x", "y", "width", "height")}
                for r in shapes["rect"] if r.get("fill") == "#123456"]
        assert len(bars) == len(countries), name
        # Along the values' axis a bar's length is its number; across it every bar is as thick.
        long, thick, start, middle = (("width", "height", "x", "y") if horizontal
                                      else ("height", "width", "y", "x"))
        per_person = {round(b[long] / n, 3) for b, n in zip(bars, people)}
        assert max(per_person) - min(per_person) < 0.01, (name, bars)
        assert len({round(b[thick], 3) for b in bars}) == 1 and bars[0][thick] < bars[-1][long]
        if horizontal:
            assert len({b["x"] for b in bars}) == 1, bars  # all from the zero line on the left
        else:
            assert len({b["y"] + b["height"] for b in bars}) == 1, bars  # all from the bottom
        # The first category lies lowest, or leftmost.
        centres = [b[middle] + b[thick] / 2 for b in bars]
        assert centres == sorted(centres, reverse=horizontal), (name, centres)

        texts = {t["content"]: t for t in shapes["text"]}
        bottom = max(b["y"] + b["height"] for b in bars)
        left = min(b["x"] for b in bars)
        # Each country's name beside its own bar: left of it, or under it.
        for country, centre in zip(countries, centres):
            label = texts[country]
            if horizontal:
                assert float(label["x"]) <= left and abs(float(label["y"]) - 4 - centre) < 1
            else:
                assert float(label["y"]) > bottom and abs(float(label["x"]) - centre) < 1
        # The numbers' ticks run along the axis of values: under the bars when they lie across,
        # left of them when they stand.
        numbers = [t for c, t in texts.items() if c.isdigit()]
        assert len(numbers) >= 3, texts
        for tick in numbers:
            if horizontal:
                assert float(tick["y"]) > bottom + 8, (name, tick)
            else:
                assert float(tick["x"]) < left, (name, tick)
        # Each title stands by its own axis: the x title under the plot, the y title turned up
        # the left side; so the numbers' title is under them when the bars lie across.
        assert float(texts["XTITLE"]["y"]) > bottom and "transform" not in texts["XTITLE"]
        assert texts["YTITLE"]["transform"].startswith("rotate(-90")
        assert float(texts["YTITLE"]["x"]) < left


# Writes, once the graphs are drawn, each graph's frame and the box of every text in it (the
# words of its lines joined by blanks) as the browser lays them out, into the page.
_GEOMETRY = """<script>
setTimeout(function () {
  var out = {};
  document.querySelectorAll("svg").forEach(function (svg) {
    var f = svg.getBoundingClientRect(), texts = svg.querySelectorAll("text");
    out[svg.parentNode.closest("[id]").id] = {
      frame: [f.left, f.top, f.right, f.bottom],
      texts: Array.prototype.map.call(texts, function (t) {
        var spans = t.querySelectorAll("tspan"), r = t.getBoundingClientRect();
        var words = spans.length ? Array.prototype.map.call(spans, function (x) {
          return x.textContent;
        }).join(" ") : t.textContent;
        return { words: words, box: [r.left, r.top, r.right, r.bottom] };
      })
    };
  });
  var pre = document.createElement("pre");
  pre.id = "geometry";
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
}, 3000);
</script>"""


def drawn_geometry(serve, figures, widths):
    """The geometry of each figure drawn as a graph of its name, `widths` pixels wide if named
    there, else the page's width."""
    app = flarn.Flarn(__name__)
    app.index_string = DEFAULT_INDEX.replace("{%renderer%}", "{%renderer%}" + _GEOMETRY)
    app.layout = html.Div([
        dcc.Graph(id=name, figure=f,
                  style={"width": f"{widths[name]}px"} if name in widths else None)
        for name, f in figures.items()])
    dom = rendered_dom(serve(app) + "/")
    found = re.search(r'<pre id="geometry">(.*?)</pre>', dom, re.S)
    assert found, dom[-2000:]
    return json.loads(markup.unescape(found.group(1)))


def test_every_category_name_is_written_whole_and_no_label_touches_another(serve):
    stores = ["Furniture", "Office Supplies", "Technology"]
    regions = [f"Office Supplies {n}" for n in range(1, 13)]
    many = [f"Region North East {n:02d}" for n in range(1, 31)]
    lists = ["Office Supplies and Stationery for Schools", "Furniture", "Art"]
    titles = {"xaxis": {"title": {"text": "XTITLE"}}, "yaxis": {"title": {"text": "YTITLE"}}}

    def bars(names, horizontal=False):
        values = [1000 * (i + 1) for i in range(len(names))]
        trace = ({"type": "bar", "orientation": "h", "x": values, "y": names} if horizontal
                 else {"type": "bar", "x": names, "y": values})
        return {"data": [trace], "layout": titles}

    figures = {"stores": bars(stores), "regions": bars(regions), "many": bars(many),
               "across": bars(lists + stores, horizontal=True),
               "narrow": bars(lists + stores, horizontal=True),
               "small": bars(stores)}
    geometry = drawn_geometry(serve, figures, {"narrow": 420, "small": 260})
    names = {"stores": stores, "regions": regions, "many": many, "across": lists + stores,
             "narrow": lists + stores, "small": stores}
    for graph, categories in names.items():
        drawn = geometry[graph]
        texts = drawn["texts"]
        words = [t["words"] for t in texts]
        # Each category's name is there whole, and only whole.
        for name in categories:
            assert name in words, (graph, name, words)
        assert not [w for w in words if w not in categories and any(
            c.startswith(w) for c in categories)], (graph, words)
        # No text touches another, and none leaves the graph.
        left, top, right, bottom = drawn["frame"]
        for i, a in enumerate(texts):
            x0, y0, x1, y1 = a["box"]
            assert left - 0.5 <= x0 <= x1 <= right + 0.5, (graph, a)
            assert top - 0.5 <= y0 <= y1 <= bottom + 0.5, (graph, a)
            for b in texts[i + 1:]:
                u0, v0, u1, v1 = b["box"]
                assert not (x0 < u1 and u0 < x1 and y0 < v1 and v0 < y1), (graph, a, b)
