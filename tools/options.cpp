/*
 * Turns the words of a command line into an Options value, and holds the help text.
 * parse_arguments walks the words once, left to right, and the helpers before it turn one option's
 * text into a checked number. Whatever is refused ends the parse with a UsageError, so a caller
 * that gets Options back has a non-empty input and output and at least one thread. Paths are
 * stored as typed; no file is looked at here.
 */
#include "options.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "failure.hpp"

namespace lumiscope::tool {

const char *const usage_text = R"(Usage: lumiscope heatmap INPUT -o OUTPUT [options]

Renders a false-colour heatmap of where a Haar-feature cascade does its work on
an image, or on every frame of a video: dark blue where little fired, through
purple and orange, to yellow where the cascade's features fired most.

INPUT and OUTPUT are images (.png, .jpg, ...) or videos: a video file (.mp4,
.avi, .mkv, .mov; any file FFmpeg reads as input, also a pipe such as
/dev/stdin), a directory of frames, or a frame pattern such as frames/%04d.png.
Videos are written as H.264 (.mp4, .mov, .mkv) or Motion JPEG (.avi).

The output is written only when it is complete, and is never the input: an
OUTPUT that is the INPUT file (by any name or link) is refused. An existing
OUTPUT is replaced in one step, unless -n is given.

Options:
  -o, --output OUTPUT    where to write the result (required)
  --cascade FILE         the cascade XML (default: haarcascade_frontalface_default.xml
                         of Debian's opencv-data package)
  --min-face-factor N    the smallest window is the frame height / N (default 4);
                         a larger N looks for smaller things and takes longer
  --overlay ALPHA        blend the heatmap over the frame: 0 shows the frame only,
                         1 the heatmap only
  --side-by-side         write the frame and the heatmap (or overlay) side by side
  --threads N            how many threads to scan on (default: all cores): an image
                         is scanned on all N; a video two frames at a time, which
                         share the N threads
  -n, --no-clobber       refuse to replace an existing output (exit status 2)
  --strict               treat every warning below as an error: exit status 2,
                         nothing written
  --verbose              print the library's log records on standard error
  -h, --help             show this help
  --version              show the version

Warnings: what is lost on the way is said in one line each on standard error,
and the run goes on (exit status 0): an image or video the decoder found
damaged, a video that ends before the number of frames it declares ("ends after
109 of its 300 frames"), a frame of a directory or pattern that cannot be read
(it is skipped), and a frame size the video codec rounds (H.264 needs an even
width and height: 451x301 frames are written as 450x300).

Interrupting: a first Ctrl-C stops at the next frame and writes nothing; a
single image is scanned to its end first (the library cannot stop a scan part
way). A second Ctrl-C ends at once, as SIGTERM, SIGHUP and SIGPIPE do. No
partial output is left either way.

Exit status: 0 on success, 2 on bad input, an output that cannot be written or
is refused, or a warning under --strict; 130 when interrupted.

Example:
  lumiscope heatmap photo.jpg -o heatmap.png --side-by-side
)";

namespace {

// Accepts the text only when the whole of it is one number that fits T. std::from_chars skips no
// blanks and takes no plus sign, nor a minus sign for an unsigned T, so " 8", "+8" and "-8" all
// give nullopt.
template <typename T>
std::optional<T> parse_integer(const std::string &text) {
  T value{};
  const char *end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  // For "12x" the conversion itself succeeds with 12, but ptr stops at the x, short of end. For
  // "4294967296" in 32 bits, error is result_out_of_range.
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::uint32_t parse_min_face_factor(const std::string &text) {
  std::optional<std::uint32_t> value = parse_integer<std::uint32_t>(text);
  // Zero parses as a number but is refused as well, since the factor divides the frame height.
  if (!value || *value == 0) {
    throw UsageError("--min-face-factor wants a whole number from 1 to 4294967295, not '" + text +
                     "'");
  }
  return *value;
}

double parse_alpha(const std::string &text) {
  double value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  // The range is tested as "not inside" because from_chars also reads "nan": NaN fails both
  // comparisons and is refused here, while value < 0 || value > 1 would let it through.
  if (text.empty() || error != std::errc() || ptr != end || !(value >= 0 && value <= 1)) {
    throw UsageError("--overlay wants a number from 0 to 1, not '" + text + "'");
  }
  return value;
}

unsigned parse_threads(const std::string &text) {
  std::optional<unsigned> value = parse_integer<unsigned>(text);
  // Refusing 0 keeps it free to mean "not given" in Options::threads.
  if (!value || *value == 0 || *value > 1024) {
    throw UsageError("--threads wants a whole number from 1 to 1024, not '" + text + "'");
  }
  return *value;
}

// Counts the CPUs this process may run on, not those of the machine: pinned to 2 of 16, it gives
// 2. If that call fails the hardware count serves, raised to 1 because hardware_concurrency() may
// return 0.
unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Options parse_arguments(const std::vector<std::string> &args) {
  if (args.empty()) throw UsageError("no command given");
  if (args[0] != "heatmap") throw UsageError("unknown command '" + args[0] + "'");
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> attached;
    // Splits at the first '=' only: "--output=a=b.png" gives --output and a=b.png. The value is
    // copied out before arg is cut down to the name. Short options are not split, so "-o=x" is
    // refused as unknown.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      attached = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Without an attached value this consumes the next word by moving the loop's own i, whatever
    // the word looks like: "-o --strict" names the output "--strict".
    auto value = [&]() -> std::string {
      if (attached) return *attached;
      if (i + 1 == args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    // Makes "--strict=no" an error instead of reading it as --strict.
    auto flag = [&] {
      if (attached) throw UsageError(arg + " takes no value");
    };
    if (arg == "-o" || arg == "--output") {
      options.output = value();
    } else if (arg == "--cascade") {
      options.cascade = value();
    } else if (arg == "--min-face-factor") {
      options.min_face_factor = parse_min_face_factor(value());
    } else if (arg == "--overlay") {
      options.overlay = parse_alpha(value());
    } else if (arg == "--threads") {
      options.threads = parse_threads(value());
    } else if (arg == "--side-by-side") {
      flag();
      options.side_by_side = true;
    } else if (arg == "--verbose") {
      flag();
      options.verbose = true;
    } else if (arg == "-n" || arg == "--no-clobber") {
      flag();
      options.no_clobber = true;
    } else if (arg == "--strict") {
      flag();
      options.strict = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else if (options.input.empty()) {
      // A lone "-" also arrives here, since the option test above wants more than one character.
      options.input = arg;
    } else {
      throw UsageError("more than one input given ('" + options.input + "', '" + arg + "')");
    }
  }
  // Emptiness stands for "not given", so an empty word or "--output=" is reported here too.
  if (options.input.empty()) throw UsageError("no INPUT given");
  if (options.output.empty()) throw UsageError("no output given (-o OUTPUT)");
  if (options.threads == 0) options.threads = available_cores();
  return options;
}

}  // namespace lumiscope::tool
