"""Design-kit components in a served layout, changed after construction as the preview does."""

import flarn
import flarn_design_kit as fdk
from flarn import dcc, html


def cards():
    return [
        fdk.Card([fdk.CardHeader("Sales"), dcc.Graph(id="chart")], id="sales-card"),
        fdk.Card([html.P("no header")], id="plain"),
        fdk.Card([fdk.CardHeader("anonymous")]),
    ]


def serve_layout(layout):
    app = flarn.Flarn(__name__)
    app.layout = layout
    return app.server.test_client().get("/_flarn-layout").get_json()


def test_edit_buttons_go_into_the_headers_of_cards_with_an_id():
    items = cards()
    for item in items:
        if isinstance(item, fdk.Card) and item.id and isinstance(item.children[0], fdk.CardHeader):
            item.children[0].children = html.Button(
                [fdk.Icon(icon_name="pencil", id="edit-icon"), "Edit"],
                id={"type": "edit-component-button", "index": item.id},
            )
    theme = {"button_background_color": "#845EEE"}
    layout = serve_layout(fdk.App(items, theme=theme, show_editor=False))

    assert layout["type"] == "App" and layout["namespace"] == "flarn_design_kit"
    assert layout["props"]["theme"] == theme and layout["props"]["show_editor"] is False
    first, second, third = layout["props"]["children"]
    button = first["props"]["children"][0]["props"]["children"]
    assert button["props"]["id"] == {"type": "edit-component-button", "index": "sales-card"}
    assert button["props"]["children"][0] == {
        "type": "Icon",
        "namespace": "flarn_design_kit",
        "props": {"icon_name": "pencil", "id": "edit-icon"},
    }
    assert second["props"]["children"][0]["type"] == "P"
    assert third["props"]["children"][0]["props"]["children"] == "anonymous"


def test_first_control_panel_below_a_component_can_be_opened_or_closed():
    inner = fdk._ControlPanel([dcc.Dropdown(id="region")], title="Filters", default_open=False)
    later = fdk.ControlPanel([], default_open=False)
    layout = html.Div([html.Div([inner]), later], id="filter-sales")
    panel = next(c for c in layout._traverse() if isinstance(c, fdk._ControlPanel))
    panel.default_open = True
    layout.width = 100

    served = serve_layout(fdk.App([layout]))["props"]["children"][0]
    assert served["props"]["width"] == 100
    opened = served["props"]["children"][0]["props"]["children"][0]
    assert opened["type"] == "ControlPanel" and opened["props"]["default_open"] is True
    assert served["props"]["children"][1]["props"]["default_open"] is False


def test_unset_props_read_as_none_and_the_kits_files_are_served():
    assert fdk.Card([]).id is None
    client = flarn.Flarn(__name__).server.test_client()
    resources = client.get("/_resources").get_json()
    for url in ("/_flarn-component-suites/flarn_design_kit/design_kit.js",
                "/_flarn-component-suites/flarn_design_kit/design_kit.css"):
        assert url in resources["scripts"] + resources["css"]
        assert client.get(url).status_code == 200
