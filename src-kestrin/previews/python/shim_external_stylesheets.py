# Shared registration of external style sheets, spliced into the preview and the deployment
# shims. The embedding package forwards only registered style resources, while style sheets
# passed as `external_stylesheets` (theme packages, say) reach the page head only when the whole
# page is rendered, so the embedded preview would never see them. Each remote style sheet is
# fetched once, cached as a local assets file and registered as a real style resource, before
# any app-specific style, as the framework puts external links before the app's own styles.
_external_stylesheets = getattr(app.config, "external_stylesheets", None) or []
for _entry in _external_stylesheets:
    # Only plain http and https addresses are handled; entries given as dictionaries (with
    # integrity data) and local asset references are left alone.
    if not isinstance(_entry, str) or not _entry.startswith(("http://", "https://")):
        continue
    _assets_dir = app.config.assets_folder
    os.makedirs(_assets_dir, exist_ok=True)
    _ext_filename = "_studio_external_%s.css" % hashlib.md5(_entry.encode("utf-8")).hexdigest()[:12]
    _ext_path = os.path.join(_assets_dir, _ext_filename)
    if not os.path.exists(_ext_path):
        try:
            with urllib.request.urlopen(_entry, timeout=5) as _resp:
                _ext_bytes = _resp.read()
            with open(_ext_path, "wb") as _f:
                _f.write(_ext_bytes)
        except Exception:
            # A slow or unreachable style-sheet server must not break the preview start, so
            # this style sheet is skipped.
            continue
    app.css.append_css(dict(asset_path=_ext_filename, filepath=_ext_path))
