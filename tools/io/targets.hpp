// What INPUT and OUTPUT name, worked out from the names and the directories alone: no file is read
// or written here.
#pragma once

#include <string>
#include <vector>

namespace lumiscope::tool {

struct InputTarget {
  std::string path;                // as given
  bool sequence = false;           // a directory of frames or a frame pattern
  std::vector<std::string> files;  // the frames in order; for a single file, that file; for
                                   // standard input ("-"), none
};

// Throws Failure ("cannot read PATH: ...") when nothing is there, or no frames are.
InputTarget resolve_input(const std::string &path);

struct OutputTarget {
  std::string path;  // as given
  // What decides the kind of output: the file's name, or ".FORMAT" (--format); empty for
  // standard output ("-") without --format, whose kind the input decides.
  std::string kind;
  bool sequence = false;
  std::string file;          // a single file: its path, without trailing slashes
  std::string dir;           // a sequence: the directory the frames go in
  std::string name_pattern;  // and their names ("%06d.png" in a directory given alone)
};

// format: --format's extension ("mkv"), or empty. Throws Failure for a malformed frame pattern.
OutputTarget resolve_output(const std::string &path, const std::string &format);

}  // namespace lumiscope::tool
