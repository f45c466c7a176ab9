// Many threads on one handle, and the debug frame numbering under concurrent calls. Run under
// ThreadSanitizer by `make test-sanitize`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lumiscope.h"
#include "support/paths.hpp"
#include "support/png_io.hpp"
#include "support/ppm.hpp"
#include "support/run.hpp"

namespace lumiscope {
namespace {

constexpr int kThreads = 8;

::HaarClassifier *load(const std::string &name) {
  char message[256];
  ::HaarClassifier *handle =
      lumiscope_classifier_load(testing::cascade_path(name).c_str(), message, sizeof message);
  EXPECT_NE(handle, nullptr) << message;
  return handle;
}

// The processors this process may run on, as sched_getaffinity gives them.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

struct Job {
  const RgbImage *frame;
  std::uint64_t min_face_factor;
};

std::vector<std::uint8_t> heatmap(const ::HaarClassifier *handle, const Job &job) {
  std::vector<std::uint8_t> out(job.frame->pixels.size());
  scan_image(handle, job.frame->width, job.frame->height, job.frame->pixels.data(), out.data(),
             job.frame->pixels.size(), job.min_face_factor, 0);
  return out;
}

RgbImage photo(const std::string &name) {
  std::optional<RgbImage> image = testing::read_png_rgb(testing::data_path("golden/" + name));
  EXPECT_TRUE(image) << name;
  return image.value_or(RgbImage{});
}

// Counts the records that reach the host's logger, from whichever thread emits them.
struct RecordCounter {
  std::atomic<int> scans{0};
  std::atomic<int> others{0};
  std::atomic<int> strays{0};  // a record with a target or level the library does not use

  static void sink(void *self, int level, const char *target, const char *message) {
    auto *counter = static_cast<RecordCounter *>(self);
    const std::string t = target;
    if (level != LUMISCOPE_LOG_INFO || (t != "lumiscope_lib" && t != "lumiscope_lib::sweepview")) {
      ++counter->strays;
    } else if (std::string(message) == "Scanning for faces took done") {
      ++counter->scans;
    } else {
      ++counter->others;
    }
  }
};

TEST(Concurrency, OneHandleFromEightThreadsGivesTheSerialHeatmaps) {
  ::HaarClassifier *handle = load("haarcascade_frontalface_alt2.xml");
  ASSERT_NE(handle, nullptr);
  const RgbImage cat = photo("chelsea-100x37.png"), coffee = photo("coffee-160x120.png");
  const std::vector<Job> jobs = {{&cat, 3}, {&coffee, 4}, {&coffee, 2}};
  std::vector<std::vector<std::uint8_t>> serial;
  for (const Job &job : jobs) serial.push_back(heatmap(handle, job));

  // Every thread runs every job twice, each starting at a different job, with a logger taking
  // the records of all of them.
  RecordCounter counter;
  lumiscope_set_logger(RecordCounter::sink, &counter, LUMISCOPE_LOG_INFO);
  constexpr int kRounds = 2;
  std::vector<std::vector<std::vector<std::uint8_t>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds * static_cast<int>(jobs.size()); ++k) {
        results[t].push_back(heatmap(handle, jobs[(t + k) % jobs.size()]));
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  lumiscope_set_logger(nullptr, nullptr, LUMISCOPE_LOG_OFF);

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), kRounds * jobs.size());
    for (std::size_t k = 0; k < results[t].size(); ++k) {
      EXPECT_EQ(results[t][k], serial[(t + k) % jobs.size()]) << "thread " << t << ", scan " << k;
    }
  }
  EXPECT_EQ(counter.scans.load(), kThreads * kRounds * static_cast<int>(jobs.size()));
  EXPECT_GT(counter.others.load(), 0);
  EXPECT_EQ(counter.strays.load(), 0);
  lumiscope_classifier_free(handle);
}

// A handle keeps its scans' buffers from call to call and lends them to the calls running at
// once: frames of three sizes in turn on two handles, in place and not, from eight threads, on
// one thread each and on several; every heatmap is the one of a call on its own.
TEST(Concurrency, FramesOfEverySizeInTurnOnTwoHandlesFromEightThreads) {
  ::HaarClassifier *eye = load("haarcascade_eye.xml");
  ::HaarClassifier *face = load("haarcascade_frontalface_alt2.xml");
  ASSERT_NE(eye, nullptr);
  ASSERT_NE(face, nullptr);
  const RgbImage cat = photo("chelsea-100x37.png"), coffee = photo("coffee-160x120.png"),
                 astronaut = photo("astronaut-320x240.png");
  const std::vector<Job> jobs = {{&astronaut, 6}, {&cat, 3}, {&coffee, 4}};
  const std::vector<::HaarClassifier *> handles = {eye, face};
  std::vector<std::vector<std::uint8_t>> serial;  // by handle, then job
  for (::HaarClassifier *handle : handles) {
    for (const Job &job : jobs) serial.push_back(heatmap(handle, job));
  }
  for (unsigned count : {1u, 3u}) {
    ASSERT_EQ(lumiscope_set_threads(count), std::min(count, processors()));
    std::vector<std::vector<std::uint8_t>> results(kThreads * 2 * jobs.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t k = 0; k < 2 * jobs.size(); ++k) {
          const std::size_t which = (t + k) % (2 * jobs.size());
          const Job &job = jobs[which % jobs.size()];
          const ::HaarClassifier *handle = handles[which / jobs.size()];
          std::vector<std::uint8_t> &out = results[t * 2 * jobs.size() + k];
          if ((t + k) % 2 == 0) {
            out = heatmap(handle, job);
          } else {
            out = job.frame->pixels;  // in place
            scan_image(handle, job.frame->width, job.frame->height, out.data(), out.data(),
                       out.size(), job.min_face_factor, 0);
          }
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      for (std::size_t k = 0; k < 2 * jobs.size(); ++k) {
        EXPECT_EQ(results[t * 2 * jobs.size() + k], serial[(t + k) % (2 * jobs.size())])
            << count << " threads a scan: host thread " << t << ", scan " << k;
      }
    }
  }
  lumiscope_set_threads(1);
  lumiscope_classifier_free(eye);
  lumiscope_classifier_free(face);
}

// Host threads that each ask for a scan on several threads share the library's threads: every
// scan gives the serial heatmap, none waits on another for ever, and a count changed between
// calls applies to the calls after it.
TEST(Concurrency, ScansOnSeveralThreadsFromSeveralHostThreads) {
  ::HaarClassifier *handle = load("haarcascade_frontalface_alt2.xml");
  ASSERT_NE(handle, nullptr);
  const RgbImage coffee = photo("coffee-160x120.png"), astronaut = photo("astronaut-320x240.png");
  const std::vector<Job> jobs = {{&coffee, 6}, {&astronaut, 8}, {&coffee, 2}};
  ASSERT_EQ(lumiscope_set_threads(1), 1u);
  std::vector<std::vector<std::uint8_t>> serial;
  for (const Job &job : jobs) serial.push_back(heatmap(handle, job));

  for (unsigned count : {4u, 3u, 0u}) {
    const unsigned in_effect = lumiscope_set_threads(count);
    EXPECT_GE(in_effect, 1u);
    EXPECT_EQ(in_effect, count == 0 ? processors() : std::min(count, processors()));
    std::vector<std::vector<std::vector<std::uint8_t>>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
          results[t].push_back(heatmap(handle, jobs[(t + k) % jobs.size()]));
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
      for (std::size_t k = 0; k < results[t].size(); ++k) {
        EXPECT_EQ(results[t][k], serial[(t + k) % jobs.size()])
            << count << " threads: host thread " << t << ", scan " << k;
      }
    }
  }
  lumiscope_set_threads(1);
  lumiscope_classifier_free(handle);
}

// 0 is every processor; a count above them is capped there, both for lumiscope_set_threads
// (which returns the count in effect) and for a scan's own count, and asking for it prints
// nothing: oneTBB warns on standard error when an arena asks for more workers than its limit,
// which the threads made first (two a scan here) set. Every count gives the serial heatmap.
TEST(Concurrency, CountsAboveTheProcessorsAreCappedWithoutAWarning) {
  ::HaarClassifier *handle = load("haarcascade_frontalface_alt2.xml");
  ASSERT_NE(handle, nullptr);
  const RgbImage astronaut = photo("astronaut-320x240.png");
  const Job job{&astronaut, 8};
  ASSERT_EQ(lumiscope_set_threads(1), 1u);
  const std::vector<std::uint8_t> serial = heatmap(handle, job);
  const unsigned all = processors();
  EXPECT_EQ(lumiscope_set_threads(0), all);
  EXPECT_EQ(lumiscope_set_threads(2), std::min(2u, all));
  EXPECT_EQ(heatmap(handle, job), serial);

  ::testing::internal::CaptureStderr();
  const unsigned in_effect = lumiscope_set_threads(100000);
  const std::vector<std::uint8_t> many = heatmap(handle, job);
  lumiscope_set_threads(1);
  lumiscope_scan_options o;
  lumiscope_scan_options_init(&o, sizeof o);
  o.min_face_factor = 8;
  o.threads = 100000;
  const lumiscope_frame f{astronaut.width, astronaut.height, astronaut.pixels.data(), 0,
                          LUMISCOPE_PIXELS_RGB};
  lumiscope_scan_result r{};
  r.size = sizeof r;
  const int status = lumiscope_scan(handle, &f, &o, &r);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(in_effect, all);
  EXPECT_EQ(many, serial);
  EXPECT_EQ(status, LUMISCOPE_OK) << r.message;
  if (status == LUMISCOPE_OK) {
    EXPECT_EQ(std::vector<std::uint8_t>(r.heatmap, r.heatmap + serial.size()), serial);
  }
  EXPECT_EQ(err, "");
  lumiscope_scan_result_free(&r);
  lumiscope_classifier_free(handle);
}

// Detector mode on three threads a scan, from three host threads at once on one handle: each
// heatmap and each window grid is the one-thread scan's.
TEST(Concurrency, DetectorScansOnSeveralThreadsFromSeveralHostThreads) {
  ::HaarClassifier *handle = load("haarcascade_frontalface_default.xml");
  ASSERT_NE(handle, nullptr);
  const RgbImage astronaut = photo("astronaut-320x240.png");
  const auto scan = [&](unsigned threads) {
    lumiscope_scan_options o;
    lumiscope_scan_options_init(&o, sizeof o);
    o.mode = LUMISCOPE_MODE_DETECTOR;
    o.min_face_factor = 10;
    o.threads = threads;
    o.views = LUMISCOPE_VIEW_HEATMAP | LUMISCOPE_VIEW_WINDOWS;
    lumiscope_frame f{astronaut.width, astronaut.height, astronaut.pixels.data(), 0,
                      LUMISCOPE_PIXELS_RGB};
    lumiscope_scan_result r{};
    r.size = sizeof r;
    std::vector<std::uint8_t> out;
    if (lumiscope_scan(handle, &f, &o, &r) == LUMISCOPE_OK) {
      out.assign(r.heatmap, r.heatmap + astronaut.pixels.size());
      for (std::size_t k = 0; k < r.pass_count; ++k) {
        const lumiscope_pass &p = r.passes[k];
        for (std::size_t c = 0; c < std::size_t(p.columns) * p.rows; ++c) {
          out.push_back(static_cast<std::uint8_t>(p.stages[c]));
        }
      }
    }
    lumiscope_scan_result_free(&r);
    return out;
  };
  const std::vector<std::uint8_t> serial = scan(1);
  ASSERT_FALSE(serial.empty());
  std::vector<std::vector<std::uint8_t>> results(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2; ++k) results[t] = scan(3);
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < 3; ++t) EXPECT_EQ(results[t], serial) << "host thread " << t;
  lumiscope_classifier_free(handle);
}

TEST(Concurrency, HandlesLoadedAtOnceAreIndependentAndEqual) {
  std::vector<::HaarClassifier *> handles(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { handles[t] = load("haarcascade_eye.xml"); });
  }
  for (std::thread &thread : threads) thread.join();
  const RgbImage coffee = photo("coffee-160x120.png");
  for (int t = 0; t < kThreads; ++t) ASSERT_NE(handles[t], nullptr);
  const std::vector<std::uint8_t> first = heatmap(handles[0], {&coffee, 3});
  // Releasing all but one leaves the last one whole.
  for (int t = 0; t + 1 < kThreads; ++t) lumiscope_classifier_free(handles[t]);
  EXPECT_EQ(heatmap(handles[kThreads - 1], {&coffee, 3}), first);
  lumiscope_classifier_free(handles[kThreads - 1]);
}

// The real dump, in a host process whose threads all have debug set. It writes the same frame
// as the boundary suite's dump test, so that the two may run at once.
TEST(Concurrency, DebugDumpsFromManyThreadsNeverShareANumber) {
  testing::TempDir dir;
  const RgbImage cat = photo("chelsea-100x37.png");
  testing::write_ppm(dir.file("in.ppm"), cat);
  constexpr int kRepeat = 4;
  const testing::RunResult r =
      testing::run_program({testing::host_program(), testing::library_path(), "scan",
                            testing::cascade_path("haarcascade_frontalface_alt2.xml"),
                            dir.file("in.ppm"), dir.file("out.ppm"), "2", "1", "--threads",
                            std::to_string(kThreads), "--repeat", std::to_string(kRepeat)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> numbers;
  const std::regex line("Saving debug! /tmp/last_frame(-?[0-9]+)\\.png\n");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> expected(kThreads * kRepeat);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(numbers, expected) << r.out;
  // Every thread's heatmap was the same (the host checks), and the one of a call on its own.
  ::HaarClassifier *handle = load("haarcascade_frontalface_alt2.xml");
  ASSERT_NE(handle, nullptr);
  const std::optional<RgbImage> delivered = testing::read_ppm(dir.file("out.ppm"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->pixels, heatmap(handle, {&cat, 2}));
  lumiscope_classifier_free(handle);
  for (int n : {1, kThreads * kRepeat / 2, kThreads * kRepeat}) {
    const std::string name = "/tmp/last_frame" + std::to_string(n) + ".png";
    EXPECT_EQ(testing::read_png_rgb(name), cat) << name;
  }
}

}  // namespace
}  // namespace lumiscope
