// lumiscope: renders where a Haar-feature cascade does its work on an image or a video.
//
// The library is used through its C header only; OpenCV reads and writes the images, FFmpeg's
// libraries the videos.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/progress.hpp"
#include "base/signals.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/help_text.hpp"
#include "cli/run.hpp"
#include "report/cascade_report.hpp"

int main(int argc, char **argv) {
  using namespace lumiscope::tool;
  // A write past the file size limit (ulimit -f) fails with EFBIG and is reported as any other
  // write error, rather than ending the process with SIGXFSZ and leaving its temporaries.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (is_inspect(args)) {
      const InspectOptions options = parse_inspect_arguments(args);
      if (options.help) {
        std::fputs(inspect_usage_text, stdout);
        return 0;
      }
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
      return inspect(options, std::cout);
    }
    if (is_command(args)) return run_command(args);
    const Options options = parse_arguments(args);
    if (options.help) {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (options.version) {
      std::printf("lumiscope %s\n", LUMISCOPE_VERSION);
      return 0;
    }
    install_signal_handlers();
    return run(options);
  } catch (const UsageError &error) {
    std::fprintf(stderr, "lumiscope: %s (see lumiscope --help)\n", error.what());
    return exit_bad_input;
  } catch (const Failure &error) {
    print_line(std::string("lumiscope: ") + error.what());
    return stop_requested() ? exit_interrupted : exit_bad_input;
  } catch (const cv::Exception &error) {
    print_line("lumiscope: " + error.msg);
    return exit_bad_input;
  } catch (const std::exception &error) {
    print_line(std::string("lumiscope: ") + error.what());
    return 1;
  }
}
