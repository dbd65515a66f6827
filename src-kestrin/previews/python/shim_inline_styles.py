# Shared inline style registration, spliced into the preview and the deployment shims. The
# embedding package forwards only registered style resources, never styles written inline in the
# app's HTML template, so the inline styles go into an assets file that the embedded page loads
# as a style sheet.
_inline_css = "\n".join(
    re.findall(r"<style[^>]*>(.*?)</style>", app.index_string or "", re.DOTALL | re.IGNORECASE)
).strip()

if _inline_css:
    _assets_dir = app.config.assets_folder
    os.makedirs(_assets_dir, exist_ok=True)
    _inline_css_filename = "_studio_index_inline.css"
    _inline_css_path = os.path.join(_assets_dir, _inline_css_filename)
    with open(_inline_css_path, "w", encoding="utf-8") as _f:
        _f.write(_inline_css)
    # The registration has the framework's own shape of an assets style resource: the framework
    # reads the modification time of `filepath` for its cache-busting stamp, and a bare
    # `asset_path` or a made-up stamp makes every style listing fail.
    app.css.append_css(dict(asset_path=_inline_css_filename, filepath=_inline_css_path))
