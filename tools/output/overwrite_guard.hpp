// The checks made before anything is read: an output never replaces its own input, and under
// --no-clobber never replaces anything.
#pragma once

#include "base/output_file.hpp"
#include "io/targets.hpp"

namespace lumiscope::tool {

// Throws Failure when an output file the run may write is one of the input's files (the same
// device and inode, by whatever path or link), or exists at all under Existing::Refuse. For frame
// sequences, the output names checked are those of the frames the run can write: as many as the
// input has frames, or every existing file of the output's pattern when the input is a video.
void refuse_overwrites(const InputTarget &input, const OutputTarget &output, Existing existing);

}  // namespace lumiscope::tool
