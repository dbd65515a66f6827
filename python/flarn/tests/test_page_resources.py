"""The page template, style resources and assets, as the preview and deploy entry points use
them: they move an app's inline styles into a registered assets file."""

import os
import re

import flarn
import pytest
import requests
from flarn import html
from flarn.exceptions import FlarnError

STYLED_INDEX = """<!DOCTYPE html>
<html><head>{%metas%}<title>{%title%}</title>{%css%}
<style>.card { color: red; }</style><STYLE type="text/css">h1 { margin: 0 }</STYLE>
</head><body>{%app_entry%}<footer>{%config%}{%scripts%}{%renderer%}</footer></body></html>"""


@pytest.fixture
def app(tmp_path):
    app = flarn.Flarn(__name__, external_stylesheets=["https://fonts.example/theme.css"])
    app.config.assets_folder = str(tmp_path / "assets")
    app.layout = html.Div("hello")
    return app


def test_assets_folder_defaults_to_the_apps_own_folder():
    app = flarn.Flarn(__name__)
    assert app.config.assets_folder == os.path.join(os.path.dirname(__file__), "assets")
    assert app.config.external_stylesheets == []


def test_registered_style_file_is_listed_with_its_stamp_and_served(app, serve):
    app.index_string = STYLED_INDEX
    # The entry points' own steps: inline styles into an assets file, registered as a resource.
    inline = "\n".join(
        re.findall(r"<style[^>]*>(.*?)</style>", app.index_string, re.DOTALL | re.IGNORECASE)
    ).strip()
    os.makedirs(app.config.assets_folder, exist_ok=True)
    path = os.path.join(app.config.assets_folder, "_studio_index_inline.css")
    with open(path, "w", encoding="utf-8") as f:
        f.write(inline)
    os.utime(path, (1700000000, 1700000000))
    app.css.append_css(dict(asset_path="_studio_index_inline.css", filepath=path))
    with open(os.path.join(app.config.assets_folder, "extra.css"), "w") as f:
        f.write("p {}")
    app.index_string = app.index_string.replace(
        "{%css%}", "<style>body{font-family:Inter}</style>\n    {%css%}"
    )

    url = serve(app)
    css = requests.get(url + "/_resources", timeout=5).json()["css"]
    own = [c for c in css if c.startswith("/assets/")]
    # Registered first, then the folder's other files; the registered file is listed once.
    assert own[0] == "/assets/_studio_index_inline.css?m=1700000000"
    assert len(own) == 2 and own[1].startswith("/assets/extra.css?m=")
    assert not any("fonts.example" in c for c in css)
    served = requests.get(url + own[0], timeout=5)
    assert served.status_code == 200 and served.text == ".card { color: red; }\nh1 { margin: 0 }"

    page = requests.get(url + "/", timeout=5).text
    assert page.index("font-family:Inter") < page.index("fonts.example/theme.css")
    assert page.index("fonts.example/theme.css") < page.index("_studio_index_inline.css")


def test_assets_outside_the_folder_and_unknown_suite_files_are_not_served(app, serve, tmp_path):
    (tmp_path / "secret.txt").write_text("no")
    url = serve(app)
    assert requests.get(url + "/assets/..%2Fsecret.txt", timeout=5).status_code == 404
    assert requests.get(url + "/_flarn-component-suites/flarn/_app.py", timeout=5).status_code == 404
    assert requests.get(url + "/_flarn-component-suites/flarn/renderer.js").status_code == 200


@pytest.mark.parametrize(
    "resource",
    [{"filepath": "/x.css"}, "x.css", {"asset_path": ""}],
)
def test_style_resources_without_a_file_name_or_address_are_refused(app, resource):
    with pytest.raises(ValueError):
        app.css.append_css(resource)


@pytest.mark.parametrize(
    "template, missing",
    [
        ("<html>{%app_entry%}{%config%}{%renderer%}</html>", "{%scripts%}"),
        ("<html>{%app_entry%}{%config%}{%scripts%}</html>", "{%renderer%}"),
        (None, "{%app_entry%}"),
    ],
)
def test_page_template_must_keep_the_markers_the_page_needs(app, template, missing):
    with pytest.raises(FlarnError, match=re.escape(missing)):
        app.index_string = template
    assert "{%renderer%}" in app.index_string


def test_other_page_paths_get_the_page_and_underscore_paths_do_not(app, serve):
    url = serve(app)
    assert 'id="flarn-entry"' in requests.get(url + "/reports/2024", timeout=5).text
    assert requests.get(url + "/_nothing", timeout=5).status_code == 404
