// The names of numbered frames: printf-style frame patterns ("frames/%04d.png") and the image
// files of a directory.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumiscope::tool {

// Formats a frame pattern's single %d conversion (with optional zero padding and width).
// Throws Failure when the pattern has no such conversion, or more than one.
std::string format_frame_pattern(const std::string &pattern, long index);

// Whether a path's file name holds a % (a frame pattern, unless a file of that name exists).
bool has_pattern(const std::string &path);

// A name whose every % is doubled names one file, with each %% read as one %: "100%%.png" is
// "100%.png". Empty when the name has a conversion (or a % that is not doubled).
std::optional<std::string> literal_name(const std::string &name);

// The files in dir whose names the pattern formats to, with their numbers, in the order of the
// numbers, wherever they start. The pattern is a file name ("%04d.png").
std::vector<std::pair<long, std::string>> numbered_files(const std::string &dir,
                                                         const std::string &name_pattern);

// The files of a directory that are named as images (.png, .jpg, ...), in the natural order of
// their names (natural_less). Other files are passed over; whether the images decode is seen when
// they are read.
std::vector<std::string> images_in_directory(const std::string &dir);

// Natural order: runs of digits compare by their values ("2.png" before "10.png"), the rest byte
// by byte. Names whose numbers have the same width (zero-padded ones) keep their byte order.
bool natural_less(const std::string &a, const std::string &b);

// "frames/" and "frames" name the same directory.
std::string without_trailing_slashes(std::string path);

}  // namespace lumiscope::tool
