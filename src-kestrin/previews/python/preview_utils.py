"""The preview's integration of a generated app with the studio's user interface.

Importing this module is enough: it registers, through the framework's hooks, a page frame in
which the user interface chooses what to show (the whole app, one component or the project's
data), edit buttons on component cards, JSON logging of callback errors, a hash that changes
with every server start, the notice to the backend that the app is ready and a guard that ends
the process once the desktop program is gone.
"""

import os
import signal
import threading
import traceback
import uuid

from flarn import html, hooks, Input, Output, ALL, ctx, fcc
import flarn
import flarn_ag_grid
from flarn_embedded import ConsumerContext, ConsumerFunction
import flarn_embedded
import flarn_design_kit as fdk
from flask import g
import importlib
from logger import logger
import time
import requests
from flask import jsonify

RELOAD_HASH = str(uuid.uuid4())

_DEFAULT_KESTRIN_URL = "http://127.0.0.1:8080"


def _studio_origins():
    # Only the studio's own pages (the desktop program's web view and the backend on the
    # loopback interface) may frame the app and call it with credentials; "*" never does.
    base = os.environ.get("VEXORA_STUDIO_KESTRIN_URL", _DEFAULT_KESTRIN_URL).rstrip("/")
    origins = [base]
    for loopback, twin in (("//127.0.0.1", "//localhost"), ("//localhost", "//127.0.0.1")):
        if loopback + ":" in base or base.endswith(loopback):
            origins.append(base.replace(loopback, twin, 1))
    for entry in os.environ.get("VEXORA_STUDIO_ALLOWED_ORIGINS", "").split(","):
        entry = entry.strip().rstrip("/")
        if entry and entry != "*" and entry not in origins:
            origins.append(entry)
    return origins


def _start_parent_monitor():
    # Other systems than Windows do not end a child when its parent dies (there the job object
    # does it), so the preview watches the desktop program itself.
    try:
        parent_pid = int(os.environ["VEXORA_STUDIO_PARENT_PID"])
    except (KeyError, ValueError):
        return

    def watch():
        import psutil

        while True:
            time.sleep(5)
            if not psutil.pid_exists(parent_pid):
                os.kill(os.getpid(), signal.SIGTERM)
                return

    threading.Thread(target=watch, name="parent-monitor", daemon=True).start()


_start_parent_monitor()


def _notify_backend_ready():
    base = os.environ.get("VEXORA_STUDIO_KESTRIN_URL", _DEFAULT_KESTRIN_URL)
    project_id = os.environ.get("PROJECT_ID", "unknown")
    requests.post(
        f"{base}/api/projects/{project_id}/flarn-ready",
        params={"reload_hash": RELOAD_HASH},
        timeout=2,
    )


component_registry = {}
failed_components = {}
theme = None
layout = None

# The "artifacts."-prefixed names come first: the import path holds both the artifacts folder
# and the project folder, and app.py imports its siblings with the prefix. Importing one file
# under two module names would register its callbacks twice, which the framework refuses as
# duplicate callback outputs.
try:
    try:
        from artifacts.pages.layout import component as layout
        from artifacts.pages.layout import component_registry, failed_components
    except ModuleNotFoundError:
        from pages.layout import component as layout
        from pages.layout import component_registry, failed_components
except Exception as e:
    print("Error importing component_registry or layout:", e)

try:
    try:
        from artifacts.theme import theme
    except ModuleNotFoundError:
        from theme import theme
except Exception:
    pass


@hooks.layout()
def layout_with_preview(app_layout):
    for component_key, component_function in list(component_registry.items()):
        try:
            component_function()
        except Exception as e:
            failed_components[component_key] = str(e)
            component_registry.pop(component_key, None)
            print(f"[COMPONENT FAILURE] Failed to instantiate {component_key}: {e}")
    return [
        ConsumerContext(id="component-id", path=["component_id"]),
        ConsumerFunction(id="edit-component", path=["set_component_id"]),
        html.Div(id="preview-content"),
    ]


@hooks.error()
def handle_callback_error(err):
    logger.error("Error: " + "".join(traceback.format_exception(err)))
    raise err


@hooks.setup()
def setup(app):
    app.plugins = ([flarn_embedded.Embeddable(origins=_studio_origins(), supports_credentials=True)],)
    _notify_backend_ready()

    @app.server.before_request
    def _set_request_id():
        g.request_id = str(uuid.uuid4())


@hooks.route("/_studio-hash")
def studio_reload_hash():
    return jsonify({"reloadHash": RELOAD_HASH})


def _import_with_fallback(name):
    try:
        return importlib.import_module("artifacts." + name)
    except ModuleNotFoundError:
        return importlib.import_module(name)


def get_data_layout():
    try:
        df = _import_with_fallback("data").get_data()
    except Exception:
        return html.Div("Data module not available or still generating...")
    grid = flarn_ag_grid.AgGrid(
        id="data-grid",
        rowData=df.to_dict("records"),
        columnDefs=[{"field": name} for name in df.columns],
        flarnGridOptions={"pagination": True, "paginationAutoPageSize": True},
        style={"height": "50vh", "width": "100%"},
    )
    return fdk.Card(grid)


def _children_list(component):
    children = getattr(component, "children", None)
    if children is None:
        return []
    return children if isinstance(children, (list, tuple)) else [children]


def _edit_button(component_id):
    return html.Button(
        [fdk.Icon(icon_name="pencil", id="edit-icon"), "Edit"],
        id={"type": "edit-component-button", "index": component_id},
        style={
            "color": "var(--button_background_color)",
            "background-color": "transparent",
            "border-width": "1px",
            "gap": "5px",
            "display": "flex",
            "align-items": "center",
            "padding": "5px 10px",
        },
    )


def get_app_layout():
    if layout is None:
        return fdk.App(html.Div("No layout found.", style={"padding": "20px"}))
    items = layout()
    for item in items if isinstance(items, (list, tuple)) else [items]:
        component_id = getattr(item, "id", None)
        try:
            if not isinstance(item, fdk.Card) or not component_id:
                continue
            children = _children_list(item)
            if children and isinstance(children[0], fdk.CardHeader):
                children[0].children = [_edit_button(component_id)]
        except Exception as e:
            print(f"Error adding edit button to component {component_id}: {e}")
    return fdk.App(items, theme=theme, show_editor=False)


def _first_control_panel(component):
    for child in _children_list(component):
        if isinstance(child, fdk._ControlPanel):
            return child
        found = _first_control_panel(child)
        if found is not None:
            return found
    return None


def _set_panel_open(component, is_open):
    panel = _first_control_panel(component)
    if panel is not None:
        panel.default_open = is_open


def get_component_layout(component_id):
    padded = {"padding": "20px"}
    if component_id in failed_components:
        return fdk.App(html.Div(
            f"Component '{component_id}' failed to load: {failed_components[component_id]}",
            style=padded,
        ))
    component_function = component_registry.get(component_id)
    if component_function is None:
        try:
            component_function = getattr(
                importlib.import_module("components." + component_id), "component", None
            )
        except ImportError:
            return fdk.App(html.Div("Component Not Found", style=padded), theme=theme)
    try:
        if component_function is None:
            raise LookupError(f"no component function in components.{component_id}")
        instance = component_function()
    except Exception as e:
        return fdk.App(html.Div(f"Error loading component {component_id}: {e}", style=padded))
    content = instance["layout"]
    content.width = 100
    children = []
    if component_id == "filter_component":
        _set_panel_open(content, True)
    else:
        from components.filter_component import component as filter_component

        filter_layout = filter_component()["layout"]
        filter_layout.id = "filter-" + component_id
        _set_panel_open(filter_layout, False)
        children.append(filter_layout)
    children.append(content)
    children.append(fcc.Store(id="refresh_trigger", data=0))
    return fdk.App(children, theme=theme)


@flarn.callback(Output("preview-content", "children"), Input("component-id", "value"))
def display_page(component_id):
    if component_id is None:
        return fdk.App(layout() if layout is not None else [], theme=theme)
    if component_id == "data":
        return get_data_layout()
    if component_id == "app_preview":
        return get_app_layout()
    return get_component_layout(component_id)


@flarn.callback(
    Output("edit-component", "params"),
    Input({"type": "edit-component-button", "index": ALL}, "n_clicks"),
    prevent_initial_call=True,
)
def edit_component(n_clicks):
    if not n_clicks or all(n is None for n in n_clicks) or not ctx.triggered_id:
        raise flarn.exceptions.PreventUpdate
    component_id = ctx.triggered_id.get("index") if isinstance(ctx.triggered_id, dict) else None
    return [component_id] if component_id else []
