#!/usr/bin/python3
"""Pictures of each view of a scan of the bundled photo, for docs/views.md (run by make demo).

    scripts/views_gallery.py OUT_DIR [LIBRARY]
"""

import os
import pathlib
import sys

root = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "python"))
if len(sys.argv) > 2:
    os.environ.setdefault("LUMISCOPE_LIBRARY", sys.argv[2])

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.image  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

import lumiscope  # noqa: E402
import lumiscope.plot  # noqa: E402

PHOTO = root / "tests/data/golden/astronaut-640x480.png"
CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
FACTOR = 12


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo/views")
    out.mkdir(parents=True, exist_ok=True)
    frame = (matplotlib.image.imread(PHOTO)[..., :3] * 255 + 0.5).astype(numpy.uint8)
    with lumiscope.Classifier(CASCADE) as cascade:
        result = cascade.scan(frame, FACTOR, views="all", min_neighbors=3)
        detector = cascade.scan(frame, FACTOR, views=("heatmap", "drawing", "detections"),
                                mode="detector", min_neighbors=3)
    figure = lumiscope.plot.show_views(frame, detector, views=["heatmap", "detections"],
                                       figure=plt.figure(figsize=(12, 3.2)))
    figure.savefig(out / "astronaut-detector.png", dpi=80)
    plt.close(figure)
    for view in ("heatmap", "drawing", "work", "stages", "detections"):
        figure = lumiscope.plot.show_views(frame, result, views=[view],
                                           figure=plt.figure(figsize=(8, 3.2)))
        figure.savefig(out / f"astronaut-{view}.png", dpi=80)
        plt.close(figure)
    first = result.passes[0]
    names = ",".join(("heatmap", "drawing", "work", "stages", "detections", "detector"))
    print(f"views: {out}/astronaut-{{{names}}}.png "
          f"(factor {FACTOR}: {counted(len(result.passes), 'window size')} from "
          f"{first.window_size} px, {counted(result.accepted, 'accepted window')}; detector mode: "
          f"{counted(len(detector.detections), 'group')} of more than 3)")


def counted(count, thing):
    """ "1 group", "3 groups". """
    return f"{count} {thing}" + ("" if count == 1 else "s")


if __name__ == "__main__":
    main()
