/*
 * Runs the commands join, probe and batch. run_command takes off the command's name and passes the
 * remaining words to one function. The functions for join and probe parse them with CLI11, do
 * their work through the input and output code and return 0; failures leave as exceptions. batch
 * does not parse its words: it prepares environment variables and replaces this process with
 * Python, so that it comes back only by throwing.
 */
#include "cli/commands.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/failure.hpp"
#include "base/progress.hpp"
#include "base/signals.hpp"
#include "cli/join.hpp"
#include "io/frame_source.hpp"
#include "io/targets.hpp"
#include "io/video_reader.hpp"

namespace lumiscope::tool {
namespace {

namespace fs = std::filesystem;

// Written by hand, since command_app switches CLI11's generated help off: a change to the options
// in join_command has to be made here as well.
const char *const join_usage = R"(Usage: lumiscope join SEGMENT... -o OUTPUT [-n] [-q]

Writes the videos SEGMENT... one after the other into OUTPUT, their frames copied, not
re-encoded: each segment's times go on from where the one before it ended, as FFmpeg's
concat demuxer joins files. The segments must hold the same video: codec, frame size and
encoder settings (as the tool writes them with the same options). OUTPUT is an .mp4, .mov,
.mkv, .webm or .avi file, written only when it is complete.

  -o, --output OUTPUT    the joined video (required)
  -n, --no-clobber       refuse to replace an existing output (exit status 2)
  -q, --quiet            no summary line
)";

const char *const probe_usage = R"(Usage: lumiscope probe INPUT

Prints on one line, as JSON, what the tool reads in INPUT: its kind (".mp4"; empty for a
directory or pattern of frames), whether it is a video (or frame sequence), its frames
counted in the file (for video files by their packets, without decoding them), the count its
container declares, and its frame rate.
)";

CLI::App &command_app(CLI::App &app, bool &help) {
  app.set_help_flag();
  app.add_flag("-h,--help", help);
  return app;
}

// Takes the words by value because it reverses them. The apps here do not allow extras, so an
// unknown option is already CLI11's error and becomes a UsageError with CLI11's text.
void parse(CLI::App &app, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError &error) {
    throw UsageError(error.what());
  }
}

int join_command(const std::vector<std::string> &args) {
  CLI::App app("lumiscope join");
  bool help = false, no_clobber = false, quiet = false;
  std::vector<std::string> segments;
  std::string output;
  command_app(app, help);
  app.add_option("SEGMENT", segments);
  app.add_option("-o,--output", output);
  app.add_flag("-n,--no-clobber", no_clobber);
  app.add_flag("-q,--quiet", quiet);
  parse(app, args);
  // Comes before the required names are checked, so that "join --help" needs neither a segment nor
  // an output.
  if (help) {
    std::fputs(join_usage, stdout);
    return 0;
  }
  if (segments.empty()) throw UsageError("no SEGMENT given");
  if (output.empty()) throw UsageError("no output given (-o OUTPUT)");
  // Installed once the arguments are accepted and before the join starts, so that a signal during
  // the writing finds the handlers in place. It has to be called from the main thread.
  install_signal_handlers();
  const JoinResult result =
      join_videos(segments, output, no_clobber ? Existing::Refuse : Existing::Replace);
  if (!quiet) {
    print_line("lumiscope: joined " + std::to_string(segments.size()) + " segments (" +
               std::to_string(result.frames) + " frames of " + result.codec + ") into " + output);
  }
  return 0;
}

// A string as JSON writes it.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // A quote or backslash gets a backslash before it and is then appended below like an ordinary
    // character: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int probe_command(const std::vector<std::string> &args) {
  CLI::App app("lumiscope probe");
  bool help = false;
  std::vector<std::string> inputs;
  command_app(app, help);
  app.add_option("INPUT", inputs);
  parse(app, args);
  if (help) {
    std::fputs(probe_usage, stdout);
    return 0;
  }
  if (inputs.size() != 1) throw UsageError("probe takes one INPUT");
  show_av_messages(false);
  const InputTarget input = resolve_input(inputs[0]);
  const std::unique_ptr<FrameSource> source = FrameSource::open(input);
  // Both counts in the output start from the source's own. A VideoReader replaces the first with
  // the frames it counted; for any other source the cast gives null and the two numbers are the
  // same.
  long counted = source->frame_count();
  if (const auto *reader = dynamic_cast<const VideoReader *>(source.get())) {
    counted = reader->counted_frames();
  }
  // With two 20-character longs and a 24-character double the text is 139 characters, so it fits.
  // The kind is left out of this buffer because its length is not bounded here. Seventeen
  // significant digits let a reader recover the exact double: 29.97 is printed as
  // 29.969999999999999.
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                "\"video\": %s, \"sequence\": %s, \"frames\": %ld, \"declared_frames\": %ld, "
                "\"fps\": %.17g",
                source->is_video() ? "true" : "false", input.sequence ? "true" : "false", counted,
                source->frame_count(), source->fps());
  std::printf("{\"kind\": %s, %s}\n", quoted(source->kind()).c_str(), numbers);
  return 0;
}

// The Python package beside an installed tool, else the source tree's.
std::string python_package_dir(const fs::path &tool_dir) {
  for (const fs::path &dir :
       {tool_dir / LUMISCOPE_INSTALLED_PYTHON_DIR, fs::path(LUMISCOPE_SOURCE_PYTHON_DIR)}) {
    std::error_code error;
    // The overload with an error code returns false for a path that cannot be examined instead of
    // throwing, so the search goes on to the next directory. lexically_normal() resolves ".." in
    // the text alone: /usr/bin/../lib becomes /usr/lib.
    if (fs::is_regular_file(dir / "lumiscope" / "batch.py", error)) return dir.lexically_normal();
  }
  throw Failure("cannot run batch: the Python package lumiscope is not installed beside " +
                tool_dir.string());
}

// Runs python3 -m lumiscope.batch in this process's place, with this tool (and the library
// beside it, in a build tree) for its segments.
int batch_command(const std::vector<std::string> &args) {
  std::error_code error;
  // On Linux this link names the running executable itself, however it was started, so the files
  // beside it are found even when the tool was called through PATH or a symbolic link.
  const fs::path tool = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("cannot run batch: where this program is is unknown");
  const fs::path dir = tool.parent_path();
  const std::string package_dir = python_package_dir(dir);
  const char *path = std::getenv("PYTHONPATH");
  // The package's directory goes first, so that it is searched before the user's own: "/a" and an
  // existing "/b" give "/a:/b". An empty variable is treated as unset, because a trailing colon
  // would add an empty entry to Python's search path.
  const std::string python_path = package_dir + (path && *path ? ":" + std::string(path) : "");
  ::setenv("PYTHONPATH", python_path.c_str(), 1);
  ::setenv("LUMISCOPE_CLI", tool.c_str(), 0);
  // The last argument 0 of setenv leaves a value the user has set in place, whereas PYTHONPATH is
  // overwritten because its old value is already part of the new one.
  if (fs::exists(dir / "liblumiscope.so.0", error)) {
    ::setenv("LUMISCOPE_LIBRARY", (dir / "liblumiscope.so.0").c_str(), 0);
  }
  const char *chosen = std::getenv("LUMISCOPE_PYTHON");
  // Debian's python3, where python3-distributed is installed, before one on PATH.
  const std::string python = chosen && *chosen                       ? chosen
                             : fs::exists("/usr/bin/python3", error) ? "/usr/bin/python3"
                                                                     : "python3";
  std::vector<std::string> argv = {python, "-m", "lumiscope.batch"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> pointers;
  // The pointers refer to the strings held in argv, which must not change from here to the exec
  // call. The null added after them marks the end of the list for execvp.
  for (std::string &arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // A successful exec discards what is still in the stdio buffers, so they are written out first.
  std::fflush(nullptr);
  ::execvp(pointers[0], pointers.data());
  // execvp returns only when it failed, so reaching this line is always an error, with its reason
  // in errno.
  throw Failure("cannot run batch: " + python + ": " + std::strerror(errno));
}

}  // namespace

// A name added here needs its own branch in run_command, which gives whatever is not join or probe
// to batch.
bool is_command(const std::vector<std::string> &args) {
  return !args.empty() && (args[0] == "join" || args[0] == "probe" || args[0] == "batch");
}

// Needs at least one word, as front() and erase() are undefined on an empty list; is_command()
// returning true guarantees it.
int run_command(std::vector<std::string> args) {
  const std::string name = args.front();
  args.erase(args.begin());
  if (name == "join") return join_command(args);
  if (name == "probe") return probe_command(args);
  return batch_command(args);
}

}  // namespace lumiscope::tool
