/*
 * Turns one input, a still image or a video, into a rendered output file. The input and output
 * names are checked first, then the cascade, source and sink are opened in that order, because the
 * sink is built from what the source reports. A still goes through read, render and write on the
 * calling thread. Video frames are read and written on that thread too, while a worker pool
 * renders them in between. Both paths end in the sink's commit, and failures raised here leave as
 * exceptions before it.
 */
#include "run.hpp"

#include <cstdio>
#include <deque>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <optional>
#include <string>

#include "av_support.hpp"
#include "cascade.hpp"
#include "failure.hpp"
#include "frame_sink.hpp"
#include "frame_source.hpp"
#include "image_io.hpp"
#include "loss_report.hpp"
#include "overwrite_guard.hpp"
#include "progress.hpp"
#include "render.hpp"
#include "signals.hpp"
#include "targets.hpp"
#include "worker_pool.hpp"

namespace lumiscope::tool {
namespace {

std::string size_text(const cv::Size &size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Called only ahead of sink->commit(), since the message would be untrue after it.
void check_interrupted() {
  if (stop_requested()) throw Failure("interrupted; nothing was written");
}

// " written as 450x300" where the output's codec changed the size.
std::string written_as(const FrameSink &sink) {
  const std::optional<cv::Size> size = sink.written_size();
  return size ? " written as " + size_text(*size) : "";
}

}  // namespace

int run(const Options &options) {
  cv::utils::logging::setLogLevel(options.verbose ? cv::utils::logging::LOG_LEVEL_WARNING
                                                  : cv::utils::logging::LOG_LEVEL_SILENT);
  show_decoder_messages(options.verbose);
  show_av_messages(options.verbose);
  set_strict(options.strict);
  cv::setNumThreads(0);  // frames are scanned in parallel already; OpenCV's own work is small
  if (options.verbose) install_log_printer(LUMISCOPE_LOG_INFO);

  // Before anything is read: what the names are, and that the output does not replace the input.
  const Existing existing = options.no_clobber ? Existing::Refuse : Existing::Replace;
  const InputTarget input = resolve_input(options.input);
  const OutputTarget output = resolve_output(options.output);
  refuse_overwrites(input, output, existing);

  const std::string cascade_path =
      options.cascade.empty() ? find_default_cascade() : options.cascade;
  const Classifier haar = load_cascade(cascade_path);
  std::unique_ptr<FrameSource> source = FrameSource::open(input);
  std::unique_ptr<FrameSink> sink =
      FrameSink::create(output, source->is_video(), source->fps(), existing);

  if (!source->is_video()) {
    cv::Mat frame;
    source->read(frame);
    const Rendered rendered = render(haar.get(), frame, options);
    check_interrupted();
    sink->write(rendered.image);
    check_interrupted();
    sink->commit();
    char line[512];
    // A long output name is cut at 511 characters instead of overrunning the buffer.
    std::snprintf(line, sizeof line, "lumiscope: wrote %s (%s frame, scan %.0f ms)",
                  options.output.c_str(), size_text(frame.size()).c_str(), rendered.scan_ms);
    print_line(line);
    return 0;
  }

  Progress progress(source->frame_count());
  std::optional<cv::Size> frame_size;
  // Sum of each frame's own scan time, so it can exceed the elapsed time: 100 frames at 400 ms
  // make 40,000 ms, though four threads may need only about 10 s.
  double scan_ms = 0;
  {
    // Jobs hold haar and options by reference, so both must outlive the pool; they are declared
    // outside this block.
    WorkerPool pool(options.threads);
    std::deque<std::future<Rendered>> pending;
    auto write_oldest = [&] {
      // Taking the front keeps the output in reading order whichever job finishes first. get()
      // waits for that job and rethrows an exception stored in its future.
      Rendered rendered = pending.front().get();
      pending.pop_front();
      scan_ms += rendered.scan_ms;
      sink->write(rendered.image);
      progress.frame_done();
    };
    cv::Mat frame;
    // The comma expression checks for an interrupt before every read, including the one that finds
    // the end.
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
      // The job's copy shares its pixels with this Mat; letting go here keeps a later read from
      // reusing that buffer during rendering.
      frame = cv::Mat();
      // A few frames per thread in flight: enough to keep every thread busy, little memory.
      while (pending.size() >= 2 * static_cast<std::size_t>(options.threads)) write_oldest();
    }
    // Writes what the loop left in flight: with 4 threads, at most 7 frames.
    while (!pending.empty()) {
      check_interrupted();
      write_oldest();
    }
  }
  progress.finish();
  check_interrupted();
  sink->commit();

  const long frames = progress.frames();
  const double seconds = progress.seconds();
  char line[512];
  std::snprintf(line, sizeof line,
                "lumiscope: wrote %s (%ld frames of %s%s in %.1f s, %.1f fps on %u thread%s, scan "
                "%.0f ms per frame)",
                options.output.c_str(), frames, size_text(*frame_size).c_str(),
                written_as(*sink).c_str(), seconds, seconds > 0 ? frames / seconds : 0.0,
                options.threads, options.threads == 1 ? "" : "s", scan_ms / frames);
  print_line(line);
  return 0;
}

}  // namespace lumiscope::tool
