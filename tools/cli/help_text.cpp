/*
 * Holds the long help texts of the heatmap and inspect commands as constants. They are written by
 * hand, because the parsers in arguments.cpp switch CLI11's generated help off: an option, default
 * or limit changed there does not show here until the text is edited too. The include has to stay
 * above them: a constant at namespace scope is local to its file unless an extern declaration
 * comes first. Both are raw strings, so line breaks and spaces are printed as typed, and a closing
 * parenthesis directly followed by a double quote would end the text early.
 */
#include "cli/help_text.hpp"

namespace lumiscope::tool {

// Print this as plain text, not as a printf format: it contains frames/%04d.png, whose percent
// sign would be taken for a conversion. The parser also accepts spellings not listed here:
// --normalize, --colourmap and --min-neighbours. The formulas in the text round down: in the work
// view, 30 evaluations with a maximum of 100 give 255 * 30 / 100 = 76.5, so level 76. With the
// default factor of 12 a frame 480 pixels high starts at windows of 480 / 12 = 40 pixels.
const char *const usage_text = R"(Usage: lumiscope [heatmap] INPUT -o OUTPUT [options]
       lumiscope inspect CASCADE [IMAGE] [options]  (lumiscope inspect --help)

Renders a false-colour heatmap of where a Haar-feature cascade does its work on
an image, or on every frame of a video.

What the colours mean: every feature that fires adds its rectangles' weights
(positive and negative) into a drawing; the drawing is then spread over the
colour map from its minimum (dark blue: where negative weights added up most)
to its maximum (yellow: where positive weights did). Areas that no window
draws on hold 0, which lies mid-range, pink-purple on most photos; --legend
shows where. Each frame is spread over its own range unless --normalise global
or --range is given.

INPUT and OUTPUT are images (.png, .jpg, ...) or videos: a video file (any
file FFmpeg reads as input), a directory of frames, a frame pattern such as
frames/%04d.png, "-" for standard input or output, or a camera (/dev/video0).
Videos are written as H.264 (.mp4, .mov, .mkv), VP9 (.webm), animated GIF
(.gif, a palette per frame; a heatmap alone keeps its colours exactly) or
Motion JPEG (.avi), at the input's frame rate.

The output is written only when it is complete, and is never the input: an
OUTPUT that is the INPUT file (by any name or link) is refused. An existing
OUTPUT is replaced in one step, unless -n is given. Standard output is written
as the frames come.

Options take their value as "--name VALUE" or "--name=VALUE"; -o also as -oOUTPUT.

  -o, --output OUTPUT    where to write the result (required)
  -f, --format KIND      the output's kind (png, jpg, mp4, mkv, webm, gif, ...):
                         for "-o -" (default: the input's kind), or over OUTPUT's
                         extension
  --cascade FILE         the cascade XML (default: haarcascade_frontalface_default.xml
                         of Debian's opencv-data package)
  --min-face-factor N    the smallest window is the frame height / N (default 12);
                         a larger N looks for smaller things and takes longer.
                         The library takes whole numbers: 2.5 is used as 3, with
                         a warning
  --overlay ALPHA        blend the picture over the frame: 0 shows the frame only,
                         1 the picture only (detections: how solid the boxes are)
  --side-by-side         write the frame and the picture (or overlay) side by side
  --view VIEW            what the picture shows (default heatmap):
                         heatmap     the library's heatmap of the drawing
                         drawing     the signed drawing spread over the colour
                                     map from its minimum to its maximum, in the
                                     library's 256 levels: the same picture as
                                     heatmap, coloured by the tool
                         work        weak classifiers evaluated per pixel, by
                                     every window covering it: linear, level
                                     255 * v / max (rounded down) from 0 to the
                                     frame's maximum
                         stages      per pixel, the most stages passed by a
                                     window of the smallest window size scanned
                                     covering it: linear, level 255 * s / S
                                     (rounded down) for the cascade's S stages
                         detections  the accepted windows as boxes over the frame
  --mode MODE            specified (default): the library's own evaluation, features
                         compared with their thresholds unnormalised at every
                         position; detector: OpenCV's detectMultiScale evaluation
                         (each window normalised by its standard deviation, steps
                         of 2 pixels below scale 2), whose detections are
                         OpenCV's own with minNeighbors 0
  --scale-factor F       detector mode: the scale step (default 1.2)
  --min-size N, --max-size N
                         detector mode: the smallest and largest window in pixels
                         (default: the frame height / factor, and the frame)
  --colormap NAME        plasma (default), viridis, nipy-spectral or binary (grey)
  --stages A:B           draw only the firing features of stages A to B - 1
                         (stages count from 0; "3:" and ":10" leave an end open);
                         every window still runs through every stage it reaches
  --window-sizes MIN:MAX scan only the window sizes of MIN to MAX pixels (either
                         may be left out); the sizes stay those of the factor
  --min-neighbors N      detections: group similar windows by OpenCV's rule
                         (groupRectangles) and keep groups of more than N
                         windows (default 0: every accepted window, ungrouped)
  --group-eps E          detections: how far grouped windows' edges may differ,
                         as a share of their size (default 0.2)
  --legend               add a colour bar with the view's values on the right:
                         the drawing's (minimum, 0, maximum) for heatmap and
                         drawing, weak classifier evaluations for work, stages
                         passed for stages; detections have none
  --normalise MODE       per-frame (default): each frame spans the colour map;
                         global: one range for all frames of a video, so that
                         colours compare (the input is read twice)
  --range MIN:MAX        the view's values at the colour map's ends, for every
                         frame (implies global; values outside are held at the ends)
  --crf N                quality of H.264 (0-51, default 18) and VP9 (0-63,
                         default 32) videos: lower is better and larger
  --fps RATE             the output's frame rate (default: the input's; 25 for
                         frame sequences); frames are not dropped or repeated
  --no-audio             leave a video's sound out (by default it is copied into
                         .mp4, .mov, .mkv, .webm and .avi outputs, or encoded again
                         where the container does not take its codec)
  --preview              show the pictures in a window as they are written (for
                         cameras); without a display, a warning and no window
  --frames N             stop after N frames (for cameras and long videos)
  --start-frame N        begin at frame N of a video (counted from 0), exactly:
                         a video file is read from its key frame before it
  --duration SECONDS     stop after this much of the input (for a camera: of
                         the clock)
  --threads N            how many threads to scan on (default 0: every core): an image
                         is scanned on all N; a video two frames at a time, which
                         share the N threads
  --encoder-threads N    threads of the H.264 or VP9 encoder (default: its own
                         choice); with 1 the same frames give the same bytes on
                         any machine
  -n, --no-clobber       refuse to replace an existing output (exit status 2)
  --strict               treat every warning below as an error: exit status 2,
                         nothing written
  --verbose              print the library's log records on standard error
  -q, --quiet            no progress bar and no summary line; warnings and errors
                         are still printed
  -h, --help             show this help
  --version              show the version

Warnings: what is lost on the way is said in one line each on standard error,
and the run goes on (exit status 0): an image or video the decoder found
damaged, a video that ends before the number of frames it declares ("ends after
109 of its 300 frames"), a frame of a directory or pattern that cannot be read
(it is skipped), a frame size the video codec rounds (H.264 needs an even
width and height: 451x301 frames are written as 450x300), a decimal factor
rounded, a frame in which no window was scanned (its picture is flat: the
factor is too small for the frame, or --window-sizes holds none of the sizes),
a cascade with tilted features in the specified mode (drawn and evaluated
upright), and an option that cannot take effect with the others: --stages
from beyond the cascade's last stage, or with a view other than heatmap and
drawing; --window-sizes in detector mode; --legend with --view detections;
--normalise global with --view stages or a single image; --group-eps without
--min-neighbors. The detector's options without --mode detector, and -o given
twice, are errors.

Interrupting: a first Ctrl-C stops the scan under way and writes nothing. A
second Ctrl-C ends at once, as SIGTERM, SIGHUP and SIGPIPE do. No partial output is left either way. To stop
a camera and keep what was recorded, give --frames or --duration.

Exit status: 0 on success, 2 on bad input, an output that cannot be written or
is refused, or a warning under --strict; 130 when interrupted.

Examples:
  lumiscope photo.jpg -o heatmap.png --side-by-side --legend
  lumiscope photo.jpg -o work.png --view work --colormap viridis --legend
  lumiscope photo.jpg -o faces.png --view detections --min-neighbors 3
  lumiscope inspect haarcascade_frontalface_default.xml photo.jpg
  lumiscope clip.mp4 -o clip.webm --normalise global
  lumiscope /dev/video0 -o webcam.mp4 --duration 10 --overlay 0.6
  ffmpeg -i in.mov -f matroska - | lumiscope - -o - | ffplay -

Other commands:
  lumiscope join SEGMENT... -o OUTPUT    videos one after the other, not re-encoded
  lumiscope batch INPUTS... -o DIR       many inputs, in segments, on a Dask cluster
                                         (lumiscope batch --help)
)";

// Goes with parse_inspect_arguments, which accepts the three options listed here and at most two
// files, the CASCADE first. The options for output, colours and the detector belong to the heatmap
// command and are refused as unknown after inspect. The two options with values mean the same as
// in the heatmap text, so a change to either should be made in both: "--window-sizes 40:120" keeps
// the sizes from 40 to 120 pixels, and a factor of 10 on an image 600 pixels high starts at
// windows of 60.
const char *const inspect_usage_text = R"(Usage: lumiscope inspect CASCADE [IMAGE] [options]

Prints what a Haar-feature cascade is made of and, with an IMAGE, how the
windows of each window size fared on it.

The model, read from the cascade XML (OpenCV's cascade-trainer layout, or the
older opencv-haar-classifier one):
  - its model window (width x height) and its number of stages;
  - its weak classifiers: how many, and how many splits their trees have;
  - per stage: the weak classifiers and the stage threshold;
  - its features by shape, from the layout of their rectangles: edges (two
    halves side by side, or one above the other), lines (a middle third, or
    a middle half, against the whole), centre-surround (a middle ninth),
    checkerboards (two diagonal quarters), tilted ones marked as such, and
    any other layout by its number of rectangles; with how many features of
    each shape the weak classifiers use and their sizes in model pixels.

With an IMAGE, per window size scanned (a pass): the window size in pixels,
the scale (image pixels per resampled pixel), the window positions (columns x
rows), the windows accepted (which passed every stage), the weak classifiers
evaluated, the time of a scan of that window size alone on one thread, and
the stage reached: how many windows stopped at each stage (were rejected by
it), the last count being the accepted windows.

  --min-face-factor N    the smallest window is the image height / N (default 12)
  --window-sizes MIN:MAX scan only the window sizes of MIN to MAX pixels (either
                         may be left out)
  -h, --help             show this help

Exit status: 0 on success, 2 on bad input.

Example:
  lumiscope inspect haarcascade_frontalface_default.xml photo.jpg
)";

}  // namespace lumiscope::tool
