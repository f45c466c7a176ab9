// How the tool ends when something goes wrong: one line on standard error and an exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace lumiscope::tool {

constexpr int exit_bad_input = 2;
constexpr int exit_interrupted = 130;

// A failure caused by what the user asked for, or by the files: one line, exit status 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command line that cannot be parsed: reported with a pointer to --help.
struct UsageError : Failure {
  using Failure::Failure;
};

// "cannot write PATH: CAUSE", with CAUSE the text of an errno value.
Failure write_failure(const std::string &path, int error);

}  // namespace lumiscope::tool
