// Damage in a JPEG file. OpenCV's JPEG decoder fills what it cannot decode with grey and says
// nothing; libjpeg reports it as warnings, which this check collects by decoding the file once more
// (to grey, with the fastest transform: only the warnings are wanted).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumiscope::tool {

// Whether data starts like a JPEG file.
bool looks_like_jpeg(const unsigned char *data, std::size_t size);

// libjpeg's first message about damage in the JPEG file in data ("Premature end of JPEG file"),
// or nothing when it decodes whole. Warnings that lose no pixels (an unknown JFIF revision or
// Adobe transform code) are not damage.
std::optional<std::string> jpeg_damage(const unsigned char *data, std::size_t size);

}  // namespace lumiscope::tool
