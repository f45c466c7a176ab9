// lumiscope: renders where a Haar-feature cascade does its work on an image or a video.
//
// The library is used through its C header only; OpenCV reads and writes the images and videos.
#include <lumiscope.h>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "progress.hpp"

namespace lumiscope::tool {
namespace {

constexpr int exit_bad_input = 2;
// The shell's convention for a program ended by SIGINT: 128 plus signal number 2. SIGTERM gives
// the same status here.
constexpr int exit_interrupted = 130;

// The defaults and limits in this text are written by hand; a change to Options or to the parsers
// must be repeated here.
constexpr const char *usage_text = R"(Usage: lumiscope heatmap INPUT -o OUTPUT [options]

Renders a false-colour heatmap of where a Haar-feature cascade does its work on
an image, or on every frame of a video: dark blue where little fired, through
purple and orange, to yellow where the cascade's features fired most.

INPUT and OUTPUT are images (.png, .jpg, ...) or videos: a video file (.mp4,
.avi, .mkv, .mov; any file OpenCV reads as input), a directory of frames, or a
frame pattern such as frames/%04d.png. The output is written only when it is
complete.

Options:
  -o, --output OUTPUT    where to write the result (required)
  --cascade FILE         the cascade XML (default: haarcascade_frontalface_default.xml
                         of Debian's opencv-data package)
  --min-face-factor N    the smallest window is the frame height / N (default 4);
                         a larger N looks for smaller things and takes longer
  --overlay ALPHA        blend the heatmap over the frame: 0 shows the frame only,
                         1 the heatmap only
  --side-by-side         write the frame and the heatmap (or overlay) side by side
  --threads N            frames of a video scanned at once (default: all cores)
  --verbose              print the library's log records on standard error
  -h, --help             show this help
  --version              show the version

Exit status: 0 on success, 2 on bad input or an output that cannot be written.

Example:
  lumiscope heatmap photo.jpg -o heatmap.png --side-by-side
)";

constexpr const char *default_cascade_name = "haarcascade_frontalface_default.xml";
constexpr const char *cascade_dirs[] = {"/usr/share/opencv4/haarcascades",
                                        "/usr/share/opencv/haarcascades"};

// Set by the signal handler and polled by check_interrupted(), so that a signal ends the run
// through ordinary exceptions and destructors.
std::atomic<bool> interrupted{false};

// Empty strings and a zero thread count mean "not given". parse_arguments() refuses a missing
// input or output and replaces zero threads by the core count; an empty cascade stays empty until
// run() looks for the default.
struct Options {
  std::string input, output, cascade;
  std::uint32_t min_face_factor = 4;
  std::optional<double> overlay;
  bool side_by_side = false;
  unsigned threads = 0;
  bool verbose = false;
};

// A type of its own so that main() can add the pointer to --help; its handler must stand before
// that of Failure, which would catch it too.
struct UsageError : Failure {
  using Failure::Failure;
};

// The whole text must be the number: "8x" leaves the x unread and gives nothing. from_chars also
// refuses leading spaces and a plus sign, a minus sign for unsigned types, and values too large
// for T, such as 4294967296 for 32 bits.
template <typename T>
std::optional<T> parse_integer(const std::string &text) {
  T value{};
  const char *end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::uint32_t parse_min_face_factor(const std::string &text) {
  std::optional<std::uint32_t> value = parse_integer<std::uint32_t>(text);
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
  // The range test is written as a negation to refuse NaN: from_chars accepts "nan", and each
  // comparison with it is false, so "value < 0 || value > 1" would let it pass.
  if (text.empty() || error != std::errc() || ptr != end || !(value >= 0 && value <= 1)) {
    throw UsageError("--overlay wants a number from 0 to 1, not '" + text + "'");
  }
  return value;
}

unsigned parse_threads(const std::string &text) {
  std::optional<unsigned> value = parse_integer<unsigned>(text);
  if (!value || *value == 0 || *value > 1024) {
    throw UsageError("--threads wants a whole number from 1 to 1024, not '" + text + "'");
  }
  return *value;
}

// Counts the cores this process may run on, not those of the machine: under taskset with 2 of 16
// cores it gives 2. The fallback covers a failing call, and hardware_concurrency() may itself
// return 0, hence the minimum of 1.
unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Parses "heatmap INPUT -o OUTPUT [options]" (options may come in any order, as "--name value"
// or "--name=value").
Options parse_arguments(const std::vector<std::string> &args) {
  if (args.empty()) throw UsageError("no command given");
  if (args[0] != "heatmap") throw UsageError("unknown command '" + args[0] + "'");
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> attached;
    // Splits at the first "=", so "--cascade=a=b.xml" gives the value "a=b.xml". Short options are
    // not split: "-o=x" ends up as an unknown option.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      attached = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Moves i past the argument it takes, so the loop does not read it again as an option or
    // input. It must be called once per option.
    auto value = [&]() -> std::string {
      if (attached) return *attached;
      if (i + 1 == args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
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
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here; it is taken as an input name.
      throw UsageError("unknown option " + arg);
    } else if (options.input.empty()) {
      options.input = arg;
    } else {
      throw UsageError("more than one input given ('" + options.input + "', '" + arg + "')");
    }
  }
  if (options.input.empty()) throw UsageError("no INPUT given");
  if (options.output.empty()) throw UsageError("no output given (-o OUTPUT)");
  if (options.threads == 0) options.threads = available_cores();
  return options;
}

// The first directory that has the file wins. The error_code overload makes a directory that
// cannot be looked into count as a miss instead of throwing.
std::string find_default_cascade() {
  for (const char *dir : cascade_dirs) {
    const std::string path = std::string(dir) + "/" + default_cascade_name;
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path;
  }
  throw Failure(std::string("no default cascade: ") + default_cascade_name + " is not in " +
                cascade_dirs[0] + " or " + cascade_dirs[1] +
                "; install the Debian package opencv-data, or give --cascade FILE");
}

struct ClassifierFree {
  void operator()(HaarClassifier *handle) const { lumiscope_classifier_free(handle); }
};
using Classifier = std::unique_ptr<HaarClassifier, ClassifierFree>;

Classifier load_cascade(const std::string &path) {
  char message[1024];
  Classifier handle(lumiscope_classifier_load(path.c_str(), message, sizeof message));
  if (!handle) throw Failure(std::string("cannot load the cascade ") + message);
  return handle;
}

// The image is BGR and ready for the sink. scan_ms covers the library's scan alone, without colour
// conversion and blending.
struct Rendered {
  cv::Mat image;
  double scan_ms = 0;
};

// The heatmap of one BGR frame, blended or placed beside the frame as asked.
Rendered render(const HaarClassifier *haar, const cv::Mat &bgr, const Options &options) {
  // Runs on several threads at once for a video, so it writes only to images of its own; the frame
  // and the classifier are just read. The library works in RGB and OpenCV's frames are BGR, hence
  // a conversion on each side of the scan.
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // Freshly allocated images have no padding between rows, which the call below relies on: it
  // passes no stride, only the byte count, 921600 for 640x480.
  cv::Mat heat(rgb.size(), CV_8UC3);
  const auto start = std::chrono::steady_clock::now();
  scan_image(haar, static_cast<std::uint64_t>(rgb.cols), static_cast<std::uint64_t>(rgb.rows),
             rgb.data, heat.data, rgb.total() * 3, options.min_face_factor, 0);
  Rendered rendered;
  rendered.scan_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  cv::cvtColor(heat, heat, cv::COLOR_RGB2BGR);
  // With an alpha of 0.25, a frame value of 200 and a heat value of 40 give 0.75 * 200 + 0.25 * 40
  // = 160.
  if (options.overlay)
    cv::addWeighted(bgr, 1.0 - *options.overlay, heat, *options.overlay, 0.0, heat);
  if (options.side_by_side) {
    // Doubles the width. The left half is the untouched frame even when the right half is an
    // overlay.
    cv::hconcat(bgr, heat, rendered.image);
  } else {
    rendered.image = heat;
  }
  return rendered;
}

// A fixed set of threads running submitted jobs in the order given. Jobs not yet started when
// the pool goes away are dropped.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    {
      // The flag is set under the mutex so that a worker between testing its condition and falling
      // asleep cannot miss the wake-up. Jobs already running are finished, since join() waits for
      // them.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) thread.join();
  }
  template <typename F>
  auto submit(F job) -> std::future<decltype(job())> {
    // std::function needs a copyable callable and packaged_task can only be moved, so the task is
    // held by a shared_ptr. It also stores an exception thrown by the job, which the future's
    // get() throws again in the caller.
    auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result;
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a job queued while all workers were busy is
        // still found, and spurious wake-ups do no harm.
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the mutex, so other workers can take jobs meanwhile.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::string size_text(const cv::Size &size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Called before each frame of a video is read and again just before commit(). The exception skips
// the commit, and main() turns it into the exit status for an interrupted run.
void check_interrupted() {
  if (interrupted.load()) throw Failure("interrupted; nothing was written");
}

// The cascade and the input are opened before the sink is created, so an error in either comes
// before the output is dealt with. An image is rendered on this thread; a video goes through the
// pool.
int run(const Options &options) {
  cv::utils::logging::setLogLevel(options.verbose ? cv::utils::logging::LOG_LEVEL_WARNING
                                                  : cv::utils::logging::LOG_LEVEL_SILENT);
  show_decoder_messages(options.verbose);
  cv::setNumThreads(0);  // frames are scanned in parallel already; OpenCV's own work is small
  if (options.verbose) install_log_printer(LUMISCOPE_LOG_INFO);

  const std::string cascade_path =
      options.cascade.empty() ? find_default_cascade() : options.cascade;
  const Classifier haar = load_cascade(cascade_path);
  std::unique_ptr<FrameSource> source = FrameSource::open(options.input);
  std::unique_ptr<FrameSink> sink =
      FrameSink::create(options.output, source->is_video(), source->fps());

  if (!source->is_video()) {
    cv::Mat frame;
    source->read(frame);
    const Rendered rendered = render(haar.get(), frame, options);
    sink->write(rendered.image);
    check_interrupted();
    sink->commit();
    // A very long output path is cut short by snprintf() rather than overrunning the buffer.
    char line[512];
    std::snprintf(line, sizeof line, "lumiscope: wrote %s (%s frame, scan %.0f ms)",
                  options.output.c_str(), size_text(frame.size()).c_str(), rendered.scan_ms);
    print_line(line);
    return 0;
  }

  Progress progress(source->frame_count());
  std::optional<cv::Size> frame_size;
  double scan_ms = 0;
  {
    // The inner scope ends the pool before the summary. When an exception leaves it, the pool's
    // destructor joins the workers while haar and options, which the jobs hold by reference, still
    // exist.
    WorkerPool pool(options.threads);
    // Futures in frame order. Scans may end in any order, but the front one is always written
    // first, so the output keeps the input's order. With 4 threads at most 8 frames are pending,
    // and 7 while the next is read.
    std::deque<std::future<Rendered>> pending;
    auto write_oldest = [&] {
      // Waits for the oldest scan if it is still running, and rethrows its exception if it failed.
      Rendered rendered = pending.front().get();
      pending.pop_front();
      scan_ms += rendered.scan_ms;
      sink->write(rendered.image);
      progress.frame_done();
    };
    cv::Mat frame;
    // The comma operator checks for a signal before each read; the loop's condition is the result
    // of read() alone.
    for (long number = 1; (check_interrupted(), source->read(frame)); ++number) {
      if (!frame_size) frame_size = frame.size();
      if (frame.size() != *frame_size) {
        throw Failure("cannot read " + options.input + ": frame " + std::to_string(number) +
                      " is " + size_text(frame.size()) + ", the frames before it " +
                      size_text(*frame_size));
      }
      // The jobs keep the frame's pixels alive; read() gives a new frame each time.
      pending.push_back(
          pool.submit([&haar, &options, frame] { return render(haar.get(), frame, options); }));
      // Copying a cv::Mat shares its pixels, and OpenCV refills an image of fitting size in place.
      // Letting go of this reference keeps the next read from writing into pixels a job is still
      // scanning.
      frame = cv::Mat();
      // A few frames per thread in flight: enough to keep every thread busy, little memory.
      while (pending.size() >= 2 * static_cast<std::size_t>(options.threads)) write_oldest();
    }
    while (!pending.empty()) write_oldest();
  }
  progress.finish();
  // The last look at the flag: a signal after this no longer keeps the output from being
  // committed.
  check_interrupted();
  sink->commit();

  // The seconds are elapsed time, while scan_ms adds up scans that ran side by side. On 4 threads,
  // 100 frames in 10 s can thus show 10 fps together with about 400 ms per frame.
  const long frames = progress.frames();
  const double seconds = progress.seconds();
  char line[512];
  std::snprintf(line, sizeof line,
                "lumiscope: wrote %s (%ld frames of %s in %.1f s, %.1f fps on %u thread%s, scan "
                "%.0f ms per frame)",
                options.output.c_str(), frames, size_text(*frame_size).c_str(), seconds,
                seconds > 0 ? frames / seconds : 0.0, options.threads,
                options.threads == 1 ? "" : "s", scan_ms / frames);
  print_line(line);
  return 0;
}

// Does no more than set the flag, because very little else may be done inside a signal handler.
void on_signal(int) { interrupted.store(true); }

}  // namespace
}  // namespace lumiscope::tool

int main(int argc, char **argv) {
  using namespace lumiscope::tool;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for ahead of parsing, so help is shown even when the rest of the command line is wrong,
  // as in "lumiscope --bogus --help".
  for (const std::string &arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("lumiscope %s\n", LUMISCOPE_VERSION);
      return 0;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    // The handlers go from the most derived type to the most general, since the first that fits is
    // taken.
    return run(parse_arguments(args));
  } catch (const UsageError &error) {
    std::fprintf(stderr, "lumiscope: %s (see lumiscope --help)\n", error.what());
    return exit_bad_input;
  } catch (const Failure &error) {
    print_line(std::string("lumiscope: ") + error.what());
    // The flag decides, not the message: any Failure after a signal counts as an interruption.
    return interrupted.load() ? exit_interrupted : exit_bad_input;
  } catch (const cv::Exception &error) {
    print_line("lumiscope: " + error.msg);
    return exit_bad_input;
  } catch (const std::exception &error) {
    print_line(std::string("lumiscope: ") + error.what());
    // Errors of no expected kind, such as running out of memory, get a status apart from that of
    // bad input.
    return 1;
  }
}
