"""Pictures of a scan's views with matplotlib (imported only when this module is used).

    import lumiscope, lumiscope.plot
    result = cascade.scan(frame, 12, views="all")
    figure = lumiscope.plot.show_views(frame, result)
    figure.savefig("views.png")
"""


import numpy

from ._scan import COLORMAPS, WINDOW_SKIPPED


def show_views(frame, result, views=None, colormap="plasma", channel_order="rgb", figure=None):
    """Draws the frame and each view of `result` side by side and returns the figure.

    views: names among "heatmap", "drawing", "work", "stages" (the stages reached by the windows
        of the first window size; the cells detector mode steps over are no windows and are left
        blank) and "detections" (boxes over the frame); by default every one the result holds.
        The drawing's colour bar is in drawing units (its minimum to its maximum, 0 marked); the
        work's in weak classifier evaluations per pixel.
    colormap: for the drawing, work and stages views: a name of COLORMAPS, with "-" or "_", or
        any other matplotlib colour map.
    channel_order: the frame's, as given to the scan (whose heatmap is in the same order).
    """
    import matplotlib.pyplot as plt  # here, so that importing lumiscope never needs matplotlib

    if isinstance(colormap, str) and colormap.replace("_", "-") in COLORMAPS:
        colormap = colormap.replace("-", "_")  # matplotlib's spelling

    available = {
        "heatmap": result.heatmap is not None,
        "drawing": result.drawing is not None,
        "work": result.work is not None,
        "stages": bool(result.passes) and result.passes[0].stages is not None,
        "detections": result.detections is not None,
    }
    if views is None:
        views = [name for name, present in available.items() if present]
    for name in views:
        if name not in available:
            raise ValueError(f"unknown view {name!r}; the views are {', '.join(available)}")
        if not available[name]:
            raise ValueError(f"the result holds no {name} view: scan with views={name!r}")
    shown = frame[..., ::-1] if channel_order == "bgr" else frame
    shown = shown[..., :3]
    if figure is None:
        figure = plt.figure(figsize=(4 * (len(views) + 1), 4))
    axes = figure.subplots(1, len(views) + 1, squeeze=False)[0]
    axes[0].imshow(shown)
    axes[0].set_title("frame")
    for ax, name in zip(axes[1:], views):
        if name == "heatmap":
            ax.imshow(result.heatmap[..., ::-1] if channel_order == "bgr" else result.heatmap)
            ax.set_title("heatmap")
        elif name == "drawing":
            image = ax.imshow(result.drawing, cmap=colormap, vmin=result.drawing_min,
                              vmax=result.drawing_max)
            bar = figure.colorbar(image, ax=ax, fraction=0.046, pad=0.04)
            bar.set_label("drawing (rectangle weights summed)")
            if result.drawing_min < 0 < result.drawing_max:
                bar.ax.axhline(0, color="white", linewidth=1)
            ax.set_title("drawing")
        elif name == "work":
            image = ax.imshow(result.work, cmap=colormap)
            figure.colorbar(image, ax=ax, fraction=0.046, pad=0.04).set_label(
                "weak classifiers evaluated")
            ax.set_title("work")
        elif name == "stages":
            first = result.passes[0]
            stages = numpy.ma.masked_equal(first.stages, WINDOW_SKIPPED)
            stages.mask = numpy.ma.getmaskarray(stages)  # a full mask, also when none is skipped
            image = ax.imshow(stages, cmap=colormap, vmin=0, vmax=result.stage_count)
            figure.colorbar(image, ax=ax, fraction=0.046, pad=0.04).set_label("stages passed")
            ax.set_title(f"stages, windows of {first.window_size} px")
        else:
            ax.imshow(shown)
            for d in result.detections:
                ax.add_patch(plt.Rectangle((d["x"], d["y"]), d["width"], d["height"],
                                           fill=False, edgecolor="yellow", linewidth=1))
            ax.set_title(f"detections ({len(result.detections)})")
    for ax in axes:
        ax.set_xticks([])
        ax.set_yticks([])
    figure.tight_layout()
    return figure
