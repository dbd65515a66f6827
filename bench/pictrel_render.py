"""Time to render one figure to PNG with the image exporter, once it is imported.

Run it with the exporter and the plotting library installed (python/pictrel, python/vexora):
    python bench/pictrel_render.py [--rounds N]

Prints the first render after import (the process's first drawing, with no server warm-up) and
the median of the later ones, for a bar chart of 1,000 rows at the thumbnail size of 735 by 473
pixels.
"""

import argparse
import statistics
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()

    started = time.perf_counter()
    import pandas as pd

    import pictrel
    import pictrel._render  # noqa: F401  (the drawing code, loaded on first use otherwise)
    import vexora.express as vx

    imported = time.perf_counter()
    frame = pd.DataFrame({"region": [f"r{i % 25}" for i in range(1000)], "revenue": range(1000)})
    figure = vx.bar(frame, x="region", y="revenue").to_vexora_json()

    def once():
        begin = time.perf_counter()
        png = pictrel.render(figure, format="png", width=735, height=473)
        assert png.startswith(b"\x89PNG")
        return (time.perf_counter() - begin) * 1000

    first = once()  # the process's first drawing: fonts and caches are loaded here
    later = [once() for _ in range(args.rounds)]
    print(f"import: {(imported - started) * 1000:.0f} ms")
    print(f"first render after import: {first:.0f} ms")
    print(
        f"later renders: median {statistics.median(later):.0f} ms, max {max(later):.0f} ms "
        f"over {args.rounds}"
    )


if __name__ == "__main__":
    main()
