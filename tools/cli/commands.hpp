// The tool's commands besides heatmap: join (join.hpp), probe (what batch needs to know of an
// input) and batch (the Python package's lumiscope.batch, run in this process's place).
#pragma once

#include <string>
#include <vector>

namespace lumiscope::tool {

// Whether the first word of a command line names one of these commands.
bool is_command(const std::vector<std::string> &args);

// Runs it; returns the exit status. Throws UsageError and Failure as parse_arguments and run do.
int run_command(std::vector<std::string> args);

}  // namespace lumiscope::tool
