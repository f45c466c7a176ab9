// What the user asked for, as plain values: filled in from the command line (cli/arguments.hpp),
// read by the run, the pictures (render/) and inspect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumiscope::tool {

enum class Normalise { PerFrame, Global };

// --view: which of the scan's views the picture shows.
enum class View { Heatmap, Drawing, Work, Stages, Detections };

// A range of whole numbers given as "A:B" where either end may be left out.
struct Span {
  std::uint32_t first = 0, last = UINT32_MAX;
};

struct Options {
  std::string input, output, cascade;
  std::string format;  // --format: the output's kind by its extension ("mkv", "png"), or empty
  std::uint32_t min_face_factor = 12;  // README: what shows structure on photos
  // The factor as given, when it was not a whole number and was rounded to min_face_factor.
  std::string rounded_factor;
  std::optional<double> overlay;
  bool side_by_side = false;
  bool legend = false;
  bool preview = false;   // --preview: show the pictures in a window as they are written
  bool no_audio = false;  // --no-audio: a video's sound is left out
  Normalise normalise = Normalise::PerFrame;
  std::optional<std::pair<double, double>> range;  // --range MIN:MAX of the view's values
  View view = View::Heatmap;
  std::uint32_t colormap = 0;          // LUMISCOPE_COLORMAP_PLASMA
  Span stages;                         // --stages A:B, B exclusive (last: lumiscope's end_stage)
  Span window_sizes;                   // --window-sizes MIN:MAX, both included
  std::uint32_t min_neighbors = 0;     // --min-neighbors N
  std::optional<double> group_eps;     // --group-eps E (the library's default when not given)
  std::uint32_t mode = 0;              // --mode: LUMISCOPE_MODE_SPECIFIED or _DETECTOR
  std::optional<double> scale_factor;  // --scale-factor (detector mode)
  std::uint32_t min_size = 0, max_size = 0;  // --min-size, --max-size (detector mode; 0: default)
  std::optional<int> crf;                    // the video encoder's quality
  std::optional<double> fps;                 // the output's frame rate
  std::optional<long> max_frames;            // --frames N
  long start_frame = 0;                      // --start-frame N
  std::optional<int> encoder_threads;        // --encoder-threads N
  std::optional<double> max_seconds;         // --duration S
  unsigned threads = 0;                      // 0 (the default): every core
  bool verbose = false;
  bool quiet = false;
  bool no_clobber = false;
  bool strict = false;
  bool help = false;
  bool version = false;
  // Options given that cannot take effect with the others, one sentence each: run() says them as
  // warnings (errors under --strict).
  std::vector<std::string> ineffective;
};

// "lumiscope inspect CASCADE [IMAGE] [options]".
struct InspectOptions {
  std::string cascade, image;
  std::uint32_t min_face_factor = 12;
  Span window_sizes;
  bool help = false;
};

}  // namespace lumiscope::tool
