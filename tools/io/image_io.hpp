// Single images in and out through OpenCV's image codecs, as 8-bit BGR (OpenCV's order).
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace lumiscope::tool {

struct DecodedImage {
  cv::Mat bgr;
  std::string damage;  // what the decoder found wrong when it filled in part of the image
};

// Reads and decodes an image file. Throws Failure ("cannot read PATH: ...") when the file cannot
// be read or decoded at all.
DecodedImage read_image(const std::string &path);

// The image encoded as the kind of file kind names by its extension ("out.png", ".png"). Throws
// Failure ("cannot write NAME: ...") when there is no such encoder or it fails.
std::vector<unsigned char> encode_image(const cv::Mat &bgr, const std::string &kind,
                                        const std::string &name);

// Whether OpenCV has an encoder for files named as kind is ("out.png", ".png").
bool is_image_name(const std::string &kind);

// A file name's extension with its dot (".png"), or empty.
std::string extension_of(const std::string &name);

// Whether the decoders may print their own complaints (libpng's, FFmpeg's) on standard error.
// Off by default: the tool reports a failure in one line of its own.
void show_decoder_messages(bool shown);
bool decoder_messages_shown();

}  // namespace lumiscope::tool
