"""The embedding: cross-origin access and framing, and the link components in the layout."""

import flarn
import flarn_embedded
import pytest
from flarn import html
from flarn_embedded import ConsumerContext, ConsumerFunction, Embeddable


def make_app(**kwargs):
    app = flarn.Flarn(__name__, **kwargs)
    app.layout = html.Div(
        [
            ConsumerContext(id="component-id", path=["component_id"]),
            ConsumerFunction(id="edit-component", path=["set_component_id"]),
            html.Div(id="preview-content"),
        ]
    )
    return app


# Credentials go only to the origins named: "*" lets every other page read the app, never as
# the signed-in viewer.
ELSEWHERE = "https://elsewhere.example"
PUBLIC_WITH_STUDIO = ["*", "https://studio.example"]


@pytest.mark.parametrize(
    "origins, credentials, origin, allowed, allow_credentials",
    [
        (["*"], True, ELSEWHERE, "*", None),
        (["*"], True, "*", "*", None),
        (["*"], False, "https://studio.example", "*", None),
        (PUBLIC_WITH_STUDIO, True, "https://studio.example", "https://studio.example", "true"),
        (PUBLIC_WITH_STUDIO, True, ELSEWHERE, "*", None),
        (PUBLIC_WITH_STUDIO, True, "null", "*", None),
        (PUBLIC_WITH_STUDIO, False, "https://studio.example", "https://studio.example", None),
        (["https://a.example/"], True, "https://a.example", "https://a.example", "true"),
        (["https://a.example"], True, "https://b.example", None, None),
        ("https://a.example", False, None, None, None),
    ],
)
def test_cross_origin_answers(origins, credentials, origin, allowed, allow_credentials):
    app = make_app()
    Embeddable(origins=origins, supports_credentials=credentials).plug(app)
    headers = {"Origin": origin} if origin else {}
    answer = app.server.test_client().get("/_flarn-layout", headers=headers)
    assert answer.status_code == 200
    assert answer.headers.get("Access-Control-Allow-Origin") == allowed
    assert answer.headers.get("Access-Control-Allow-Credentials") == allow_credentials
    assert ("Origin" in answer.headers.get("Vary", "")) == (origin is not None)


@pytest.mark.parametrize(
    "origin, allowed, allow_credentials",
    [("https://studio.example", "https://studio.example", "true"), (ELSEWHERE, "*", None)],
)
def test_preflight_of_a_callback_request_is_allowed(origin, allowed, allow_credentials):
    app = make_app()
    Embeddable(origins=PUBLIC_WITH_STUDIO, supports_credentials=True).plug(app)
    answer = app.server.test_client().options(
        "/_flarn-update-component",
        headers={
            "Origin": origin,
            "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type",
        },
    )
    assert answer.status_code == 200
    assert answer.headers["Access-Control-Allow-Methods"] == "GET, POST, OPTIONS"
    assert answer.headers["Access-Control-Allow-Headers"] == "content-type"
    assert answer.headers["Access-Control-Allow-Origin"] == allowed
    assert answer.headers.get("Access-Control-Allow-Credentials") == allow_credentials


@pytest.mark.parametrize(
    "origins, ancestors",
    [(["*"], "frame-ancestors *"), (["https://a.example"], "frame-ancestors 'self' https://a.example")],
)
def test_the_page_may_be_framed_by_the_allowed_origins(origins, ancestors):
    app = make_app()
    Embeddable(origins=origins).plug(app)

    @app.server.after_request
    def deny_frames(response):
        response.headers["X-Frame-Options"] = "DENY"
        return response

    answer = app.server.test_client().get("/")
    assert "X-Frame-Options" not in answer.headers
    assert answer.headers["Content-Security-Policy"] == ancestors


def test_plugins_given_to_the_constructor_are_plugged():
    app = make_app(plugins=[Embeddable(origins=["https://x.example"], supports_credentials=True)])
    answer = app.server.test_client().get("/", headers={"Origin": "https://x.example"})
    assert answer.headers["Access-Control-Allow-Origin"] == "https://x.example"


def test_link_components_serialise_into_the_layout_and_their_script_is_served():
    client = make_app().server.test_client()
    layout = client.get("/_flarn-layout").get_json()
    context, function, _ = layout["props"]["children"]
    assert context == {
        "type": "ConsumerContext",
        "namespace": "flarn_embedded",
        "props": {"id": "component-id", "path": ["component_id"]},
    }
    assert function["type"] == "ConsumerFunction"
    assert function["props"] == {"id": "edit-component", "path": ["set_component_id"]}

    scripts = client.get("/_resources").get_json()["scripts"]
    script = "/_flarn-component-suites/flarn_embedded/embedded.js"
    assert script in scripts
    assert "flarn-embedded:context" in client.get(script).get_data(as_text=True)
    assert flarn_embedded.__version__ == "3.0.1"
