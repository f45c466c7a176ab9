// The command line: "lumiscope heatmap INPUT -o OUTPUT [options]", and its help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumiscope::tool {

extern const char *const usage_text;

struct Options {
  std::string input, output, cascade;
  std::uint32_t min_face_factor = 4;
  std::optional<double> overlay;
  bool side_by_side = false;
  unsigned threads = 0;  // all cores when not given
  bool verbose = false;
  bool no_clobber = false;
  bool strict = false;
};

// Options may come in any order, as "--name value" or "--name=value". Throws UsageError.
Options parse_arguments(const std::vector<std::string> &args);

}  // namespace lumiscope::tool
