// One run of "lumiscope heatmap": checks, reads, scans on the worker threads, writes in order.
#pragma once

#include "base/options.hpp"

namespace lumiscope::tool {

// Returns the exit status; throws Failure for what ends the run with one line.
int run(const Options &options);

}  // namespace lumiscope::tool
