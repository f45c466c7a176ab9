// Frames per second through the lumiscope element, and a soak run with resident memory sampled.
//
//   lumiscope_live_bench [--frames N]    frames per second of SOURCE ! lumiscope ! fakesink
//                                        (N frames, 30 by default) at 640 x 480 and 1280 x 720,
//                                        min-face-factor 8 and 20, one thread and every core;
//                                        SOURCE is videotestsrc (SMPTE bars) and the committed
//                                        photo (imagefreeze)
//   lumiscope_live_bench --soak N [--width W --height H --min-face-factor M --threads T]
//                                        N frames of a moving videotestsrc pattern through the
//                                        element; resident memory every N/50 frames
//
// Times run from the first frame reaching fakesink to the last, so that start-up (loading the
// cascade, negotiation) is not counted.
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process_memory.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Counter {
  guint64 frames = 0;
  guint64 sample_every = 0;
  Clock::time_point first, last;
  std::vector<std::pair<guint64, long long>> resident;  // (frames, bytes)
};

GstPadProbeReturn count_frame(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *counter = static_cast<Counter *>(data);
  const Clock::time_point now = Clock::now();
  if (counter->frames == 0) counter->first = now;
  counter->last = now;
  ++counter->frames;
  if (counter->sample_every && counter->frames % counter->sample_every == 0)
    counter->resident.emplace_back(counter->frames, lumiscope::resident_bytes());
  return GST_PAD_PROBE_OK;
}

// Runs the pipeline to its end; false (with a message) on an error.
bool run(const std::string &launch, Counter &counter) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline) {
    std::fprintf(stderr, "live_bench: %s\n", error ? error->message : launch.c_str());
    return false;
  }
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_frame, &counter, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (!ok) {
    GError *e = nullptr;
    gst_message_parse_error(message, &e, nullptr);
    std::fprintf(stderr, "live_bench: %s\n  in %s\n", e->message, launch.c_str());
    g_error_free(e);
  }
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

double fps(const Counter &counter) {
  const double seconds = std::chrono::duration<double>(counter.last - counter.first).count();
  return counter.frames > 1 && seconds > 0 ? double(counter.frames - 1) / seconds : 0.0;
}

std::string caps(int width, int height, bool rate = true) {
  return "video/x-raw,format=RGBx,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + (rate ? ",framerate=30/1" : ",framerate=0/1");
}

int frame_rates(int frames) {
  std::printf(
      "frames per second through the lumiscope element (%d frames, RGBx, fakesink "
      "sync=false)\n",
      frames);
  std::printf("%-14s %-11s %4s %8s %12s\n", "source", "size", "mff", "threads", "frames/s");
  struct Size {
    int width, height;
  };
  for (const char *source : {"videotestsrc", "photo"})
    for (const Size size : {Size{640, 480}, Size{1280, 720}})
      for (const int factor : {8, 20})
        for (const int threads : {1, 0}) {
          const std::string from =
              std::strcmp(source, "photo") == 0
                  ? "filesrc location=" LUMISCOPE_BENCH_PHOTO
                    " ! pngdec ! videoconvert ! videoscale ! " +
                        caps(size.width, size.height, false) +
                        " ! imagefreeze num-buffers=" + std::to_string(frames) +
                        " ! video/x-raw,framerate=30/1"
                  : "videotestsrc num-buffers=" + std::to_string(frames) + " ! " +
                        caps(size.width, size.height);
          const std::string launch =
              from + " ! lumiscope min-face-factor=" + std::to_string(factor) +
              " threads=" + std::to_string(threads) + " ! fakesink name=sink sync=false";
          Counter counter;
          if (!run(launch, counter)) return 1;
          char size_text[32];
          std::snprintf(size_text, sizeof size_text, "%dx%d", size.width, size.height);
          std::printf("%-14s %-11s %4d %8s %12.1f\n", source, size_text, factor,
                      threads == 0 ? "all" : "1", fps(counter));
          std::fflush(stdout);
        }
  return 0;
}

int soak(guint64 frames, int width, int height, int factor, int threads) {
  Counter counter;
  counter.sample_every = std::max<guint64>(1, frames / 50);
  const std::string launch = "videotestsrc num-buffers=" + std::to_string(frames) +
                             " pattern=ball animation-mode=frames ! " + caps(width, height) +
                             " ! lumiscope min-face-factor=" + std::to_string(factor) +
                             " threads=" + std::to_string(threads) +
                             " ! fakesink name=sink sync=false";
  std::printf("soak: %llu frames of %dx%d, min-face-factor %d, threads %d\n",
              static_cast<unsigned long long>(frames), width, height, factor, threads);
  if (!run(launch, counter)) return 1;
  std::printf("%12s %14s\n", "frames", "resident KiB");
  for (const auto &[at, bytes] : counter.resident)
    std::printf("%12llu %14lld\n", static_cast<unsigned long long>(at), bytes / 1024);
  // Warm-up: the first tenth of the run (threads started, pools and caches filled). Resident
  // memory dips whenever the allocator hands pages back, so growth is judged by the highest
  // samples: those of the second half after warm-up against those of the first.
  const std::size_t warm = counter.resident.size() / 10;
  const std::size_t half = warm + (counter.resident.size() - warm) / 2;
  if (half > warm && half < counter.resident.size()) {
    const auto highest = [&](std::size_t from, std::size_t to) {
      long long high = 0;
      for (std::size_t i = from; i < to; ++i) high = std::max(high, counter.resident[i].second);
      return high;
    };
    const long long first = highest(warm, half), second = highest(half, counter.resident.size());
    std::printf(
        "highest resident memory after warm-up (%llu frames): %lld KiB in the first "
        "half, %lld KiB in the second (%+lld KiB); %.1f frames/s\n",
        static_cast<unsigned long long>(counter.resident[warm].first), first / 1024, second / 1024,
        (second - first) / 1024, fps(counter));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  GError *error = nullptr;
  GstPlugin *plugin = gst_plugin_load_file(LUMISCOPE_GST_PLUGIN, &error);
  if (!plugin) {
    std::fprintf(stderr, "live_bench: %s\n", error ? error->message : LUMISCOPE_GST_PLUGIN);
    return 1;
  }
  gst_object_unref(plugin);
  int frames = 30, width = 320, height = 240, factor = 4, threads = 0;
  guint64 soak_frames = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (option == "--frames")
      frames = int(value);
    else if (option == "--soak")
      soak_frames = guint64(value);
    else if (option == "--width")
      width = int(value);
    else if (option == "--height")
      height = int(value);
    else if (option == "--min-face-factor")
      factor = int(value);
    else if (option == "--threads")
      threads = int(value);
    else {
      std::fprintf(stderr, "live_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  return soak_frames ? soak(soak_frames, width, height, factor, threads) : frame_rates(frames);
}
