// lumiscope join SEGMENT... -o OUTPUT: video files one after the other in one file, their packets
// copied, not re-encoded, as FFmpeg's concat demuxer joins them: each file's times go on from
// where the one before it ended. The files must hold the same video (codec, size, and the
// codec's settings, such as H.264's parameter sets); the output's container is its extension's.
// Their sound, where the first has some, is copied too, moved with the frames: every segment must
// then have audio of the same codec and settings. The tool gives each segment of a video the
// audio packets that start within its frames (audio_track.hpp), so the join holds each once, in
// order.
#pragma once

#include <string>
#include <vector>

#include "base/output_file.hpp"

namespace lumiscope::tool {

struct JoinResult {
  long frames = 0;
  std::string codec;  // "h264"
};

// Writes the output whole (output_file.hpp). Throws Failure naming the file that cannot be read,
// does not match the first, or the output that cannot be written.
JoinResult join_videos(const std::vector<std::string> &segments, const std::string &output,
                       Existing existing);

}  // namespace lumiscope::tool
