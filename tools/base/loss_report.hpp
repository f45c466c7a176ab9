// Loss that does not stop the run: a damaged or short input, a frame skipped, a size the output's
// codec rounds. Each is one warning line on standard error and the exit status stays 0; with
// --strict the first one is a failure instead, before any output is in place.
#pragma once

#include <string>

namespace lumiscope::tool {

void set_strict(bool strict);

// Says what was lost ("in.mp4 ends after 109 of 300 frames"), or throws Failure under --strict.
void report_loss(const std::string &what);

}  // namespace lumiscope::tool
