// The command line: "lumiscope [heatmap] INPUT -o OUTPUT [options]" and "lumiscope inspect
// CASCADE [IMAGE] [options]", read by CLI11 into the plain values of base/options.hpp.
#pragma once

#include <string>
#include <vector>

#include "base/options.hpp"

namespace lumiscope::tool {

// Whether the command line is "inspect ...".
bool is_inspect(const std::vector<std::string> &args);

// Reads "inspect CASCADE [IMAGE] [options]" (the first word included). Throws UsageError.
InspectOptions parse_inspect_arguments(std::vector<std::string> args);

// Options may come in any order, as "--name value", "--name=value", "-o VALUE" or "-oVALUE"; a
// first word "heatmap" is the command's name and may be left out. Throws UsageError.
Options parse_arguments(std::vector<std::string> args);

}  // namespace lumiscope::tool
