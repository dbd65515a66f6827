"""The system prompt's example app, run as the preview runs it, over real HTTP."""

import re
import shutil
import subprocess

import pytest
import requests
from conftest import HERE

PROMPT_TEXT = (
    HERE.parents[2]
    / "src-kestrin/agent/context/system_prompt/texts/action_06_flarn_app.md"
)


@pytest.fixture
def example_url(tmp_path, run_script):
    code = re.search(r"<code>\n(.*?)</code>", PROMPT_TEXT.read_text(), re.DOTALL).group(1)
    project = tmp_path / "project"
    shutil.copytree(HERE / "example_project", project)
    (project / "apps").mkdir()
    (project / "apps" / "sales_explorer.py").write_text(code)
    return run_script(project / "apps" / "sales_explorer.py", project)


def update(url, region, n_intervals=None):
    return requests.post(
        url + "/_flarn-update-component",
        json={
            "output": "revenue.figure",
            "outputs": [{"id": "revenue", "property": "figure"}],
            "inputs": [
                {"id": "region", "property": "value", "value": region},
                {"id": "reload", "property": "n_intervals", "value": n_intervals},
            ],
            "state": [],
            "changedPropIds": ["region.value"],
        },
        timeout=10,
    )


def test_page_and_everything_it_loads_are_served(example_url):
    page = requests.get(example_url + "/", timeout=5)
    assert page.status_code == 200
    assert page.headers["Content-Type"].startswith("text/html")
    assert 'id="flarn-entry"' in page.text
    assets = re.findall(r'(?:src|href)="(/[^"]+)"', page.text)
    assert any(a.endswith("renderer.js") for a in assets)
    for asset in assets:
        assert requests.get(example_url + asset, timeout=5).status_code == 200, asset


def test_layout_holds_the_components_the_app_built(example_url):
    layout = requests.get(example_url + "/_flarn-layout", timeout=5).json()
    found = {}

    def walk(node):
        if isinstance(node, list):
            for n in node:
                walk(n)
        elif isinstance(node, dict) and "namespace" in node:
            found[node["props"].get("id") or node["type"]] = node
            walk(node["props"].get("children"))

    walk(layout)
    assert found["region"]["type"] == "Dropdown"
    assert found["region"]["props"]["options"] == ["East", "West"]
    assert found["region"]["props"]["value"] == "East"
    assert found["revenue"]["type"] == "Graph"
    assert found["reload"]["props"]["interval"] == 600000
    assert found["H1"]["props"]["children"] == "Sales explorer"


def test_callback_runs_when_the_dropdown_changes(example_url):
    deps = requests.get(example_url + "/_flarn-dependencies", timeout=5).json()
    assert [d["output"] for d in deps] == ["revenue.figure"]
    assert [(i["id"], i["property"]) for i in deps[0]["inputs"]] == [
        ("region", "value"),
        ("reload", "n_intervals"),
    ]

    west = update(example_url, "West")
    assert west.status_code == 200
    figure = west.json()["response"]["revenue"]["figure"]
    assert figure["data"][0]["x"] == ["2024-01", "2024-02"]
    assert figure["data"][0]["y"] == [15.0, 7.5]
    assert figure["layout"]["paper_bgcolor"] == "#ffffff"
    assert figure["layout"]["xaxis"] == {"automargin": True}

    east = update(example_url, "East", n_intervals=1).json()["response"]["revenue"]["figure"]
    assert east["data"][0]["x"] == ["2024-01", "2024-02", "2024-03"]
    assert east["data"][0]["y"] == [1.0, 3.0, 4.0]


def test_page_renders_the_app_and_its_first_callback_in_a_browser(example_url):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("no chromium on this machine")
    dom = subprocess.run(
        [browser, "--headless=new", "--no-sandbox", "--disable-gpu",
         "--virtual-time-budget=5000", "--dump-dom", example_url + "/"],
        capture_output=True, text=True, timeout=60,
    ).stdout
    assert "<h1>Sales explorer</h1>" in dom
    assert re.search(r'<select id="region"[^>]*>.*<option value="0">East</option>', dom)
    # The graph is drawn from the figure the first callback run returned.
    graph = re.search(r'<div id="revenue".*?</svg>', dom, re.DOTALL)
    assert graph and "<polyline" in graph.group(0)
