# Generated for the app preview: the backend runs this file, which imports the user's app
# from the app folder and serves it.
import hashlib
import os
import re
import sys
import urllib.request

# The app folder goes first on the import path so that the app's own imports resolve.
sys.path.insert(0, {session_dir_repr})

from {module_name} import app

{external_stylesheets_css}
{inline_index_css}

# Cross-origin rendering through the embedding package, for the studio's own pages only: the
# backend's loopback address and the origins the backend names, never every origin, since the
# embedded calls carry credentials.
import flarn_embedded
_kestrin_url = os.environ.get("VEXORA_STUDIO_KESTRIN_URL", "http://127.0.0.1:8080").rstrip("/")
_studio_origins = [_kestrin_url, _kestrin_url.replace("//127.0.0.1", "//localhost", 1), _kestrin_url.replace("//localhost", "//127.0.0.1", 1)]
_studio_origins += [_o.strip().rstrip("/") for _o in os.environ.get("VEXORA_STUDIO_ALLOWED_ORIGINS", "").split(",") if _o.strip() and _o.strip() != "*"]
_embeddable = flarn_embedded.Embeddable(origins=list(dict.fromkeys(_studio_origins)), supports_credentials=True)
_embeddable.plug(app)

if __name__ == "__main__":
    app.run(
        host=os.environ.get("HOST", "localhost"),
        port=int(os.environ.get("PORT", "8050")),
        debug=False,
    )
