#include "cli/run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/cascade.hpp"
#include "base/failure.hpp"
#include "base/loss_report.hpp"
#include "base/output_file.hpp"
#include "base/progress.hpp"
#include "base/signals.hpp"
#include "base/worker_pool.hpp"
#include "io/audio_track.hpp"
#include "io/av_support.hpp"
#include "io/frame_source.hpp"
#include "io/image_io.hpp"
#include "io/targets.hpp"
#include "output/frame_sink.hpp"
#include "output/overwrite_guard.hpp"
#include "render/preview.hpp"
#include "render/render.hpp"

namespace lumiscope::tool {
namespace {

std::string size_text(const cv::Size &size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

void check_interrupted() {
  if (stop_requested()) throw Failure("interrupted; nothing was written");
}

// " written as 450x300" where the output's codec changed the size.
std::string written_as(const FrameSink &sink) {
  const std::optional<cv::Size> size = sink.written_size();
  return size ? " written as " + size_text(*size) : "";
}

// How a video's frames share the --threads N threads.
//
// The library's thread count is process-wide, and scans that run at once share its threads
// rather than each bringing its own: F frames scanned at once after lumiscope_set_threads(k)
// keep at most k threads busy between them, not F x k. Splitting N into N / F threads for each
// of F frames would leave cores idle (with --threads 4, two frames at once on two library
// threads used 2.0 to 2.4 cores' time, on four up to 3.9). So every frame in flight scans on the
// same N threads, and the number of frames in flight only decides how well they are kept busy.
//
// A frame also has steps outside the library's threads: the colour conversions and blending
// here, and what a scan does on its calling thread alone. With one frame at a time the
// library's threads wait through them; with two, the other frame's scan has the threads
// meanwhile. Measured with 15 threads on 640x480 and 1280x720 clips at min_face_factor 8 and
// 20, two frames gave -5 to +21% frames per second against one (most on the larger frames),
// each frame taking 1.35 to 1.9 times as long from its reading to its writing; a third frame
// added 0 to 7% for 1.3 to 1.4 times the latency again; and one frame per thread, each scanned
// on one thread (the tool's way before), gave -8 to +18% at 5 to 6 times the latency. What
// users watch is one frame's delay, so: two frames, each free to use all N threads.
unsigned frames_in_flight(unsigned threads) { return std::min(threads, 2u); }

// Where --frames N and --duration S stop the input: after N frames, and after S seconds of
// frames at the input's frame rate, or of the clock for a camera, whose rate is not kept.
class FrameLimit {
 public:
  FrameLimit(const Options &options, const FrameSource &source)
      : frames_(options.max_frames.value_or(-1)), start_(std::chrono::steady_clock::now()) {
    if (options.max_seconds) {
      if (source.is_live() || source.fps() <= 0) {
        seconds_ = *options.max_seconds;
      } else {
        const long frames = std::max(1L, std::lround(*options.max_seconds * source.fps()));
        frames_ = frames_ < 0 ? frames : std::min(frames_, frames);
      }
    }
  }
  // The number of frames to expect, given the input's (-1: unknown).
  long total(long input_frames) const {
    if (frames_ < 0) return seconds_ > 0 ? -1 : input_frames;
    return input_frames < 0 ? (seconds_ > 0 ? -1 : frames_) : std::min(frames_, input_frames);
  }
  bool reached(long frames_read) const {
    if (frames_ >= 0 && frames_read >= frames_) return true;
    return seconds_ > 0 && frames_read > 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() >=
               seconds_;
  }

 private:
  long frames_ = -1;
  double seconds_ = 0;
  std::chrono::steady_clock::time_point start_;
};

std::string display_input(const std::string &path) {
  return is_standard_stream(path) ? "standard input" : path;
}

Failure no_start_frame(const Options &options) {
  return Failure("cannot read " + options.input + ": it ends before frame " +
                 std::to_string(options.start_frame) + " (--start-frame counts from 0)");
}

// --start-frame N: frame N is the next one read.
void skip_to_start(FrameSource &source, const Options &options) {
  if (options.start_frame == 0) return;
  if (!source.is_video() || source.is_live()) {
    throw Failure("--start-frame applies to videos and frame sequences, not to " +
                  std::string(source.is_live() ? "a camera" : "a single image"));
  }
  if (!source.skip_to(options.start_frame)) throw no_start_frame(options);
}

// The view's range over every frame of the input, read once before the frames are drawn.
ValueRange global_range(const HaarClassifier *haar, const InputTarget &input,
                        const Options &options) {
  std::unique_ptr<FrameSource> source = FrameSource::open(input);
  skip_to_start(*source, options);
  const FrameLimit limit(options, *source);
  std::optional<ValueRange> range;
  cv::Mat frame;
  for (long read = 0; (check_interrupted(), !limit.reached(read) && source->read(frame)); ++read) {
    const ValueRange extremes = view_extremes(haar, frame, options);
    range = range
                ? ValueRange{std::min(range->min, extremes.min), std::max(range->max, extremes.max)}
                : extremes;
  }
  return range.value_or(ValueRange{});
}

// What the picture of the view showed, for the summary line.
std::string view_summary(View view, const Rendered &rendered) {
  switch (view) {
    case View::Work:
      return "work up to " + std::to_string(rendered.peak) +
             " weak classifier evaluations per pixel";
    case View::Stages:
      return "up to " + std::to_string(rendered.peak) + " of " +
             std::to_string(rendered.stage_count) + " stages passed";
    case View::Detections:
      return std::to_string(rendered.detections) + " detection" +
             (rendered.detections == 1 ? "" : "s");
    case View::Heatmap:
    case View::Drawing:
      break;
  }
  return "drawing " + std::to_string(rendered.drawing.min) + " to " +
         std::to_string(rendered.drawing.max);
}

// "A:B" as --stages and --window-sizes take it, an open end left out.
std::string span_text(const Span &span) {
  return (span.first == 0 ? "" : std::to_string(span.first)) + ":" +
         (span.last == UINT32_MAX ? "" : std::to_string(span.last));
}

bool given(const Span &span) { return span.first != 0 || span.last != UINT32_MAX; }

// The window sizes of a scan at this factor: from the frame height / N (at least 5) up by 1.2
// (rounded down) while below the frame's shorter side, as the library steps them.
std::vector<std::uint32_t> window_sizes_of(cv::Size frame, std::uint32_t min_face_factor) {
  std::vector<std::uint32_t> sizes;
  const auto shorter = static_cast<std::uint32_t>(std::min(frame.width, frame.height));
  for (std::uint32_t s = std::max(static_cast<std::uint32_t>(frame.height) / min_face_factor, 5u);
       s < shorter; s = static_cast<std::uint32_t>(static_cast<float>(s) * 1.2f)) {
    sizes.push_back(s);
  }
  return sizes;
}

// Why a frame had no window scanned: --window-sizes left none of the sizes, or none fitted.
std::string no_window_cause(const Options &options, const Rendered &rendered) {
  if (rendered.passes == 0 && given(options.window_sizes) &&
      options.mode == LUMISCOPE_MODE_SPECIFIED) {
    const std::vector<std::uint32_t> sizes =
        window_sizes_of(rendered.frame_size, options.min_face_factor);
    if (!sizes.empty()) {
      return "--window-sizes " + span_text(options.window_sizes) +
             " holds none of the window sizes scanned (" + std::to_string(sizes.front()) + " to " +
             std::to_string(sizes.back()) + " px at --min-face-factor " +
             std::to_string(options.min_face_factor) + ")";
    }
  }
  return no_window_reason(rendered.frame_size, options.min_face_factor);
}

}  // namespace

int run(const Options &options) {
  cv::utils::logging::setLogLevel(options.verbose ? cv::utils::logging::LOG_LEVEL_WARNING
                                                  : cv::utils::logging::LOG_LEVEL_SILENT);
  show_decoder_messages(options.verbose);
  show_av_messages(options.verbose);
  set_strict(options.strict);
  for (const std::string &said : options.ineffective) report_loss(said);
  if (!options.rounded_factor.empty()) {
    report_loss("--min-face-factor " + options.rounded_factor + " is used as " +
                std::to_string(options.min_face_factor) + ": the library takes whole factors");
  }
  cv::setNumThreads(0);  // the library's threads do the scanning; OpenCV's own work is small
  if (options.verbose) install_log_printer(LUMISCOPE_LOG_INFO);

  // Before anything is read: what the names are, and that the output does not replace the input.
  const Existing existing = options.no_clobber ? Existing::Refuse : Existing::Replace;
  const InputTarget input = resolve_input(options.input);
  OutputTarget output = resolve_output(options.output, options.format);
  refuse_overwrites(input, output, existing);

  const std::string cascade_path =
      options.cascade.empty() ? find_default_cascade() : options.cascade;
  const Classifier haar = load_cascade(cascade_path);
  // For the tilted features said below.
  const lumiscope_cascade_info info = cascade_info(haar.get());
  std::unique_ptr<FrameSource> source = FrameSource::open(input);
  skip_to_start(*source, options);
  if (output.kind.empty()) output.kind = source->kind();  // standard output: as the input is
  // The sound of a video file, unless there is nowhere for it to go.
  std::unique_ptr<AudioTrack> audio;
  // It is read by a second reading of the file, which a pipe cannot give.
  std::error_code error;
  if (!options.no_audio && source->has_audio() && !input.sequence &&
      std::filesystem::is_regular_file(input.path, error)) {
    audio = AudioTrack::open(input.path);
  } else if (!options.no_audio && source->has_audio()) {
    report_loss(display_input(options.input) +
                "'s audio is left out: sound is carried from video files only");
  }
  if (audio && output.sequence) {
    report_loss(input.path + "'s audio is left out: frames as images hold no sound");
    audio.reset();
  }
  if (audio && options.fps && std::abs(*options.fps - source->fps()) > 1e-6 * source->fps()) {
    report_loss(input.path + "'s audio is left out: --fps changes the time of the frames");
    audio.reset();
  }
  VideoSettings settings;
  settings.audio = audio.get();
  settings.fps =
      options.fps.value_or(source->fps() > 0 && source->fps() < 1000 ? source->fps() : 25.0);
  settings.crf = options.crf;
  settings.threads = options.encoder_threads;
  std::unique_ptr<FrameSink> sink =
      FrameSink::create(output, source->is_video(), settings, existing);
  // A single file by the name it was written under ("100%%.png" is 100%.png).
  std::string output_name = display_name(output.sequence ? options.output : output.file);
  // One image is scanned on all N threads; a video's frames in flight share them (see above).
  const unsigned threads = lumiscope_set_threads(options.threads);
  std::optional<ValueRange> range;
  if (options.range) {
    range = ValueRange{std::llround(options.range->first), std::llround(options.range->second)};
  } else if (options.normalise == Normalise::Global && source->is_video() &&
             options.view != View::Stages) {  // stages span the stage count on every frame
    if (source->is_live() || is_standard_stream(options.input)) {
      throw Failure("--normalise global reads the input twice, which " +
                    std::string(source->is_live() ? "a camera" : "standard input") +
                    " cannot be: give the range with --range MIN:MAX");
    }
    range = global_range(haar.get(), input, options);
  }
  if (options.normalise == Normalise::Global && !options.range && !source->is_video() &&
      options.view != View::Stages) {  // said of the stages view already
    report_loss(
        "--normalise global gives all frames of a video one range: a single image "
        "is spread over its own");
  }
  // Said once, before the first frame is written.
  std::atomic<bool> first_said{false}, no_window_said{false};
  auto check_scanned = [&](const Rendered &rendered, long number) {
    if (!first_said.exchange(true)) {
      if (options.mode == LUMISCOPE_MODE_SPECIFIED && info.tilted_count > 0) {
        report_loss(cascade_path + " has tilted features (" + std::to_string(info.tilted_count) +
                    " of its " + std::to_string(info.feature_count) +
                    " features): the specified evaluation draws and evaluates them upright; "
                    "--mode detector evaluates them as OpenCV does");
      }
      const bool drawn = options.view == View::Heatmap || options.view == View::Drawing;
      // (An empty A:A was said with the other options.)
      if (drawn && given(options.stages) && options.stages.first != options.stages.last &&
          options.stages.first >= rendered.stage_count) {
        report_loss("--stages " + span_text(options.stages) + " draws nothing: the cascade has " +
                    std::to_string(rendered.stage_count) + " stages" +
                    (rendered.stage_count > 0
                         ? " (0 to " + std::to_string(rendered.stage_count - 1) + ")"
                         : std::string()) +
                    ", so the picture is flat");
      }
    }
    if (rendered.scanned || no_window_said.exchange(true)) return;
    report_loss("no window was scanned" +
                (source->is_video() ? " in frame " + std::to_string(number) : std::string()) +
                ", so the picture is flat: " + no_window_cause(options, rendered));
  };

  if (!source->is_video()) {
    cv::Mat frame;
    source->read(frame);
    // A single image under --normalise global is its own range: the library's picture.
    const Rendered rendered = render(haar.get(), frame, options, range);
    check_scanned(rendered, 1);
    check_interrupted();
    sink->write(rendered.image);
    Preview(options.preview).show(rendered.image);
    check_interrupted();
    sink->commit();
    if (!sink->written_names().empty()) output_name = sink->written_names();
    char line[768];
    std::snprintf(line, sizeof line,
                  "lumiscope: wrote %s (%s frame, %s, scan %.0f ms on %u thread%s)",
                  output_name.c_str(), size_text(frame.size()).c_str(),
                  view_summary(options.view, rendered).c_str(), rendered.scan_ms, threads,
                  threads == 1 ? "" : "s");
    if (!options.quiet) print_line(line);
    return 0;
  }

  const FrameLimit limit(options, *source);
  const long input_frames = source->frame_count();
  Progress progress(
      limit.total(input_frames < 0 ? -1 : std::max(0L, input_frames - options.start_frame)),
      !options.quiet);
  std::optional<cv::Size> frame_size;
  double scan_ms = 0;
  const unsigned in_flight = frames_in_flight(threads);
  Preview preview(options.preview);
  {
    WorkerPool pool(in_flight);
    std::deque<std::future<Rendered>> pending;
    auto write_oldest = [&] {
      Rendered rendered = pending.front().get();
      pending.pop_front();
      check_scanned(rendered, progress.frames() + 1);
      scan_ms += rendered.scan_ms;
      sink->write(rendered.image);
      preview.show(rendered.image);
      progress.frame_done();
    };
    cv::Mat frame;
    for (long number = 1; (check_interrupted(), !limit.reached(number - 1) && source->read(frame));
         ++number) {
      if (!frame_size) {
        frame_size = frame.size();
        if (audio) audio->start_at(source->frame_time(), options.start_frame == 0);
      }
      if (frame.size() != *frame_size) {
        throw Failure("cannot read " + options.input + ": frame " + std::to_string(number) +
                      " is " + size_text(frame.size()) + ", the frames before it " +
                      size_text(*frame_size));
      }
      // The jobs keep the frame's pixels alive; read() gives a new frame each time.
      pending.push_back(pool.submit(
          [&haar, &options, &range, frame] { return render(haar.get(), frame, options, range); }));
      frame = cv::Mat();
      // One frame more than are scanned at once, so that a frame thread that is done finds the
      // next frame read; this thread reads and writes while they scan.
      while (pending.size() > in_flight) write_oldest();
    }
    while (!pending.empty()) {
      check_interrupted();
      write_oldest();
    }
  }
  progress.finish();
  check_interrupted();
  if (!frame_size) throw no_start_frame(options);  // a sequence that ended at the start frame
  sink->commit();
  if (!sink->written_names().empty()) output_name = sink->written_names();

  const long frames = progress.frames();
  const double seconds = progress.seconds();
  char line[1024];
  std::snprintf(line, sizeof line,
                "lumiscope: wrote %s (%ld frames of %s%s in %.1f s, %.1f fps on %u thread%s, %u "
                "frame%s at once, scan %.0f ms per frame)",
                output_name.c_str(), frames, size_text(*frame_size).c_str(),
                written_as(*sink).c_str(), seconds, seconds > 0 ? frames / seconds : 0.0, threads,
                threads == 1 ? "" : "s", in_flight, in_flight == 1 ? "" : "s", scan_ms / frames);
  if (!options.quiet) print_line(line);
  return 0;
}

}  // namespace lumiscope::tool
