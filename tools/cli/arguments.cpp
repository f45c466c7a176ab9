#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include "base/failure.hpp"
#include "base/options.hpp"
#include "lumiscope.h"

namespace lumiscope::tool {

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

namespace {

template <typename T>
std::optional<T> parse_integer(const std::string &text) {
  T value{};
  const char *end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parse_number(const std::string &text) {
  double value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The library takes whole factors: a decimal one is rounded to the nearest (halves up), and
// run() says so.
void parse_min_face_factor(const std::string &text, Options &options) {
  const std::optional<double> value = parse_number(text);
  constexpr double largest = 4294967295.0;
  if (!value || !(*value >= 0.5 && *value < largest + 0.5)) {
    throw UsageError("--min-face-factor wants a number from 1 to 4294967295, not '" + text + "'");
  }
  const double rounded = std::floor(*value + 0.5);
  options.min_face_factor = static_cast<std::uint32_t>(rounded);
  if (rounded != *value) options.rounded_factor = text;
}

double parse_alpha(const std::string &text) {
  const std::optional<double> value = parse_number(text);
  if (!value || !(*value >= 0 && *value <= 1)) {
    throw UsageError("--overlay wants a number from 0 to 1, not '" + text + "'");
  }
  return *value;
}

template <typename T>
T parse_count(const std::string &name, const std::string &text, T lowest, T highest) {
  const std::optional<T> value = parse_integer<T>(text);
  if (!value || *value < lowest || *value > highest) {
    throw UsageError(name + " wants a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not '" + text + "'");
  }
  return *value;
}

double parse_positive(const std::string &name, const std::string &text, double highest) {
  const std::optional<double> value = parse_number(text);
  if (!value || !(*value > 0 && *value <= highest)) {
    throw UsageError(name + " wants a number above 0 and up to " +
                     std::to_string(static_cast<long>(highest)) + ", not '" + text + "'");
  }
  return *value;
}

std::pair<double, double> parse_range(const std::string &text) {
  // The minimum may be negative: the colon is the one after the first character.
  const std::size_t colon = text.find(':', 1);
  std::optional<double> low, high;
  if (colon != std::string::npos) {
    low = parse_number(text.substr(0, colon));
    high = parse_number(text.substr(colon + 1));
  }
  if (!low || !high || !(*low < *high)) {
    throw UsageError("--range wants MIN:MAX with MIN below MAX (e.g. -2000:6000), not '" + text +
                     "'");
  }
  return {*low, *high};
}

View parse_view(const std::string &text) {
  static const std::pair<const char *, View> names[] = {{"heatmap", View::Heatmap},
                                                        {"drawing", View::Drawing},
                                                        {"work", View::Work},
                                                        {"stages", View::Stages},
                                                        {"detections", View::Detections}};
  for (const auto &[name, view] : names) {
    if (text == name) return view;
  }
  throw UsageError("--view wants heatmap, drawing, work, stages or detections, not '" + text + "'");
}

std::uint32_t parse_colormap(const std::string &text) {
  static const std::pair<const char *, std::uint32_t> names[] = {
      {"plasma", LUMISCOPE_COLORMAP_PLASMA},
      {"viridis", LUMISCOPE_COLORMAP_VIRIDIS},
      {"nipy-spectral", LUMISCOPE_COLORMAP_NIPY_SPECTRAL},
      {"nipy_spectral", LUMISCOPE_COLORMAP_NIPY_SPECTRAL},  // matplotlib's spelling
      {"binary", LUMISCOPE_COLORMAP_BINARY}};
  for (const auto &[name, colormap] : names) {
    if (text == name) return colormap;
  }
  throw UsageError("--colormap wants plasma, viridis, nipy-spectral or binary, not '" + text + "'");
}

// "A:B", "A:" or ":B" of whole numbers; the order of A and B is the library's to check.
Span parse_span(const std::string &name, const std::string &text, const std::string &example) {
  const std::size_t colon = text.find(':');
  Span span;
  bool good = colon != std::string::npos && text.size() > 1;
  if (good && colon > 0) {
    const std::optional<std::uint32_t> first = parse_integer<std::uint32_t>(text.substr(0, colon));
    good = first.has_value();
    span.first = first.value_or(0);
  }
  if (good && colon + 1 < text.size()) {
    const std::optional<std::uint32_t> last = parse_integer<std::uint32_t>(text.substr(colon + 1));
    good = last.has_value();
    span.last = last.value_or(0);
  }
  if (!good) {
    throw UsageError(name + " wants two whole numbers A:B, either of which may be left out (e.g. " +
                     example + "), not '" + text + "'");
  }
  return span;
}

Normalise parse_normalise(const std::string &text) {
  if (text == "per-frame") return Normalise::PerFrame;
  if (text == "global") return Normalise::Global;
  throw UsageError("--normalise wants per-frame or global, not '" + text + "'");
}

std::string parse_format(std::string text) {
  if (!text.empty() && text[0] == '.') text.erase(0, 1);
  if (text.empty() || text.find_first_of("/.%") != std::string::npos) {
    throw UsageError(
        "--format wants a kind of file such as png, jpg, mp4, mkv, webm or gif, not '" + text +
        "'");
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// CLI11's words for what went wrong, in the tool's own where a user meets them often.
[[noreturn]] void throw_usage(const CLI::ParseError &error) {
  const std::string text = error.what();
  static const std::regex missing_value("^(-[-\\w]+): .*(required .* missing|At least)");
  std::smatch match;
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) &&
      std::regex_search(text, match, missing_value)) {
    throw UsageError(match[1].str() + " needs a value");
  }
  throw UsageError(text);
}

// What the options given cannot do with the others. The ones that depend on the cascade or the
// frame (stages beyond the cascade's, window sizes outside those scanned) are found by run().
void note_ineffective(Options &options, bool stages, bool window_sizes, bool normalise) {
  std::vector<std::string> &said = options.ineffective;
  const char *view = options.view == View::Work     ? "work"
                     : options.view == View::Stages ? "stages"
                                                    : "detections";
  if (stages && options.view != View::Heatmap && options.view != View::Drawing) {
    said.push_back(std::string("--stages chooses the stages that draw, which --view ") + view +
                   " does not show: every window still runs through every stage it reaches");
  }
  if (stages && options.stages.first == options.stages.last && said.empty()) {
    const std::string a = std::to_string(options.stages.first);
    said.push_back("--stages " + a + ":" + a + " draws nothing: it holds no stage (A:B draws " +
                   "stages A to B - 1), so the picture is flat");
  }
  if (window_sizes && options.mode == LUMISCOPE_MODE_DETECTOR) {
    said.push_back(
        "--window-sizes is not used in detector mode: give --min-size and --max-size instead");
  }
  if (options.legend && options.view == View::Detections) {
    said.push_back("--legend adds a colour bar, which --view detections does not have");
  }
  if (normalise && !options.range && options.normalise == Normalise::Global &&
      options.view == View::Stages) {
    said.push_back(
        "--normalise global does not change --view stages, which spans the cascade's stage "
        "count on every frame");
  }
  if (!options.group_eps || options.min_neighbors != 0) return;
  said.push_back(
      "--group-eps is used with --min-neighbors N; without it the windows are not "
      "grouped");
}

}  // namespace

Options parse_arguments(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "heatmap") args.erase(args.begin());
  if (args.empty()) throw UsageError("no INPUT given");

  Options options;
  CLI::App app("lumiscope");
  app.set_help_flag();  // the help is usage_text, printed by main()
  app.allow_extras();   // unknown options are reported below, in the tool's words
  std::vector<std::string> inputs, outputs;
  std::string factor, overlay, threads, crf, fps, frames, duration, range, normalise, format;
  std::string view, colormap, stages, window_sizes, min_neighbors, group_eps;
  std::string mode, scale_factor, min_size, max_size;
  std::string start_frame, encoder_threads;
  auto last = [](CLI::Option *option) {
    return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  app.add_option("INPUT", inputs);
  app.add_option("-o,--output", outputs)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  last(app.add_option("--cascade", options.cascade));
  last(app.add_option("--min-face-factor", factor));
  last(app.add_option("--overlay", overlay));
  last(app.add_option("--threads", threads));
  last(app.add_option("-f,--format", format));
  last(app.add_option("--crf", crf));
  last(app.add_option("--fps", fps));
  last(app.add_option("--frames", frames));
  last(app.add_option("--duration", duration));
  last(app.add_option("--start-frame", start_frame));
  last(app.add_option("--encoder-threads", encoder_threads));
  last(app.add_option("--normalise,--normalize", normalise));
  last(app.add_option("--range", range));
  last(app.add_option("--view", view));
  last(app.add_option("--colormap,--colourmap", colormap));
  last(app.add_option("--stages", stages));
  last(app.add_option("--window-sizes", window_sizes));
  last(app.add_option("--min-neighbors,--min-neighbours", min_neighbors));
  last(app.add_option("--group-eps", group_eps));
  last(app.add_option("--mode", mode));
  last(app.add_option("--scale-factor", scale_factor));
  last(app.add_option("--min-size", min_size));
  last(app.add_option("--max-size", max_size));
  app.add_flag("--side-by-side", options.side_by_side);
  app.add_flag("--legend", options.legend);
  app.add_flag("--preview", options.preview);
  app.add_flag("--no-audio", options.no_audio);
  app.add_flag("--verbose", options.verbose);
  app.add_flag("-q,--quiet", options.quiet);
  app.add_flag("-n,--no-clobber", options.no_clobber);
  app.add_flag("--strict", options.strict);
  app.add_flag("-h,--help", options.help);
  app.add_flag("--version", options.version);
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError &error) {
    throw_usage(error);
  }
  if (options.help || options.version) return options;
  for (const std::string &extra : app.remaining()) {
    if (extra != "--") throw UsageError("unknown option " + extra);
  }

  if (!factor.empty()) parse_min_face_factor(factor, options);
  if (!overlay.empty()) options.overlay = parse_alpha(overlay);
  if (!threads.empty()) options.threads = parse_count<unsigned>("--threads", threads, 0, 1024);
  if (!format.empty()) options.format = parse_format(format);
  if (!crf.empty()) options.crf = parse_count<int>("--crf", crf, 0, 63);
  if (!fps.empty()) options.fps = parse_positive("--fps", fps, 1000);
  if (!frames.empty()) options.max_frames = parse_count<long>("--frames", frames, 1, 1L << 40);
  if (!start_frame.empty()) {
    options.start_frame = parse_count<long>("--start-frame", start_frame, 0, 1L << 40);
  }
  if (!encoder_threads.empty()) {
    options.encoder_threads = parse_count<int>("--encoder-threads", encoder_threads, 1, 64);
  }
  if (!duration.empty()) options.max_seconds = parse_positive("--duration", duration, 1e9);
  if (!normalise.empty()) options.normalise = parse_normalise(normalise);
  if (!range.empty()) {
    options.range = parse_range(range);
    options.normalise = Normalise::Global;
  }
  if (!view.empty()) options.view = parse_view(view);
  if (!colormap.empty()) options.colormap = parse_colormap(colormap);
  if (!stages.empty()) options.stages = parse_span("--stages", stages, "0:5");
  if (!window_sizes.empty())
    options.window_sizes = parse_span("--window-sizes", window_sizes, "40:120");
  if (!min_neighbors.empty()) {
    options.min_neighbors =
        parse_count<std::uint32_t>("--min-neighbors", min_neighbors, 0, UINT32_MAX);
  }
  if (!group_eps.empty()) {
    // Its range is the library's to check.
    options.group_eps = parse_number(group_eps);
    if (!options.group_eps) throw UsageError("--group-eps wants a number, not '" + group_eps + "'");
  }
  if (!mode.empty()) {
    if (mode != "specified" && mode != "detector")
      throw UsageError("--mode wants specified or detector, not '" + mode + "'");
    options.mode = mode == "detector" ? 1 : 0;
  }
  if (!scale_factor.empty()) {
    // Its range is the library's to check.
    options.scale_factor = parse_number(scale_factor);
    if (!options.scale_factor)
      throw UsageError("--scale-factor wants a number, not '" + scale_factor + "'");
  }
  if (!min_size.empty())
    options.min_size = parse_count<std::uint32_t>("--min-size", min_size, 1, UINT32_MAX);
  if (!max_size.empty())
    options.max_size = parse_count<std::uint32_t>("--max-size", max_size, 1, UINT32_MAX);
  if (options.mode == 0 && (options.scale_factor || options.min_size || options.max_size)) {
    throw UsageError(std::string(options.scale_factor ? "--scale-factor"
                                 : options.min_size   ? "--min-size"
                                                      : "--max-size") +
                     " sets the detector's scan: give it with --mode detector");
  }
  const bool detections = options.view == View::Detections;
  if (!detections && (!min_neighbors.empty() || !group_eps.empty())) {
    throw UsageError(std::string(min_neighbors.empty() ? "--group-eps" : "--min-neighbors") +
                     " groups detections: give it with --view detections");
  }
  if (detections && (options.range || !normalise.empty())) {
    throw UsageError(std::string(options.range ? "--range" : "--normalise") +
                     " sets a colour range, which --view detections does not have");
  }
  if (options.quiet && options.verbose)
    throw UsageError("--quiet and --verbose exclude each other");

  if (inputs.empty()) throw UsageError("no INPUT given");
  if (inputs.size() > 1) {
    throw UsageError("more than one input given ('" + inputs[0] + "', '" + inputs[1] + "')");
  }
  options.input = inputs[0];
  if (outputs.size() > 1) {
    throw UsageError("more than one output given ('" + outputs[0] + "', '" + outputs[1] +
                     "'): give -o once");
  }
  if (!outputs.empty()) options.output = outputs[0];
  if (options.output.empty()) throw UsageError("no output given (-o OUTPUT)");
  note_ineffective(options, !stages.empty(), !window_sizes.empty(), !normalise.empty());
  return options;
}

bool is_inspect(const std::vector<std::string> &args) {
  return !args.empty() && args[0] == "inspect";
}

InspectOptions parse_inspect_arguments(std::vector<std::string> args) {
  args.erase(args.begin());
  InspectOptions options;
  CLI::App app("lumiscope inspect");
  app.set_help_flag();
  app.allow_extras();
  std::vector<std::string> files;
  std::string factor, window_sizes;
  app.add_option("FILES", files);
  app.add_option("--min-face-factor", factor)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--window-sizes", window_sizes)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-h,--help", options.help);
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError &error) {
    throw_usage(error);
  }
  if (options.help) return options;
  for (const std::string &extra : app.remaining()) {
    if (extra != "--") throw UsageError("unknown option " + extra + " for inspect");
  }
  if (!factor.empty()) {
    options.min_face_factor =
        parse_count<std::uint32_t>("--min-face-factor", factor, 1, UINT32_MAX);
  }
  if (!window_sizes.empty()) {
    options.window_sizes = parse_span("--window-sizes", window_sizes, "40:120");
  }
  if (files.empty()) throw UsageError("inspect needs a CASCADE");
  if (files.size() > 2) throw UsageError("inspect takes a CASCADE and one IMAGE at most");
  options.cascade = files[0];
  if (files.size() == 2) options.image = files[1];
  return options;
}

}  // namespace lumiscope::tool
