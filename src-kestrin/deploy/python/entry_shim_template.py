# Auto-generated entry point for deployed session app.
import hashlib
import os
import re
import urllib.request

from {module_name} import app

{external_stylesheets_css}
{inline_index_css}

# The studio's typeface goes before the app's own styles, so that an app that sets its own font
# still wins.
_font_style = "<style>body,button,input,select,textarea{font-family:Inter,-apple-system,BlinkMacSystemFont,sans-serif}</style>"
app.index_string = app.index_string.replace("{%css%}", _font_style + "\n    {%css%}")

# A deployed app is shown inside pages of any origin, but only the pages that embed it (its
# platform's and the studio's) call it with the viewer's credentials: a page of any other site
# would read the app, and run its callbacks, as the signed-in viewer.
import flarn_embedded
_embedding_origins = {embedding_origins}
_embeddable = flarn_embedded.Embeddable(origins=["*"] + _embedding_origins, supports_credentials=True)
_embeddable.plug(app)

if __name__ == "__main__":
    app.run(
        host=os.environ.get("HOST", "localhost"),
        port=int(os.environ.get("PORT", "8050")),
        debug=False,
    )
