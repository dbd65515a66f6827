import pictrel


def to_image(figure, format="png", width=700, height=500):
    if format != "png":
        raise ValueError(f"unsupported format: {format}")
    return pictrel.render_png(width, height)
