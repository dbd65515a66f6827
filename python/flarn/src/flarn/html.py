"""HTML elements as components: `html.Div(children, id=..., className=..., style=...)`.

Every element takes its children first and any HTML attribute as a keyword (`className` for
class, `htmlFor` for for); `n_clicks` counts the clicks on the element and can drive callbacks.
"""

from ._component import make_component

NAMESPACE = "flarn_html"

_TAGS = """
A Abbr Address Article Aside Audio B Blockquote Br Button Caption Cite Code Col Colgroup Dd Del
Details Dfn Div Dl Dt Em Fieldset Figcaption Figure Footer Form H1 H2 H3 H4 H5 H6 Header Hr I
Iframe Img Ins Kbd Label Legend Li Main Mark Nav Ol Optgroup Option Output P Pre Progress Q S
Samp Section Small Span Strong Sub Summary Sup Table Tbody Td Tfoot Th Thead Time Tr U Ul Var
Video
""".split()

for _tag in _TAGS:
    globals()[_tag] = make_component(_tag, NAMESPACE, f"The HTML element <{_tag.lower()}>.")

__all__ = list(_TAGS)
