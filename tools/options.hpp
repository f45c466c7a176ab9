// The command line: "lumiscope [heatmap] INPUT -o OUTPUT [options]", read by CLI11, and its help
// text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumiscope::tool {

extern const char *const usage_text;

enum class Normalise { PerFrame, Global };

struct Options {
  std::string input, output, cascade;
  std::string format;  // --format: the output's kind by its extension ("mkv", "png"), or empty
  std::uint32_t min_face_factor = 12;  // README: what shows structure on photos
  // The factor as given, when it was not a whole number and was rounded to min_face_factor.
  std::string rounded_factor;
  std::optional<double> overlay;
  bool side_by_side = false;
  bool legend = false;
  Normalise normalise = Normalise::PerFrame;
  std::optional<std::pair<double, double>> range;  // --range MIN:MAX of the drawing's values
  std::optional<int> crf;                          // the video encoder's quality
  std::optional<double> fps;                       // the output's frame rate
  std::optional<long> max_frames;                  // --frames N
  long start_frame = 0;                            // --start-frame N
  std::optional<int> encoder_threads;              // --encoder-threads N
  std::optional<double> max_seconds;               // --duration S
  unsigned threads = 0;                            // all cores when not given
  bool verbose = false;
  bool quiet = false;
  bool no_clobber = false;
  bool strict = false;
  bool help = false;
  bool version = false;
};

// Options may come in any order, as "--name value", "--name=value", "-o VALUE" or "-oVALUE"; a
// first word "heatmap" is the command's name and may be left out. Throws UsageError.
Options parse_arguments(std::vector<std::string> args);

}  // namespace lumiscope::tool
