/*
 * Turns a reported loss into a warning line or, once strict mode is set, into a thrown Failure.
 */
#include "base/loss_report.hpp"

#include "base/failure.hpp"
#include "base/progress.hpp"

namespace lumiscope::tool {
namespace {

bool strict_mode = false;

}  // namespace

void set_strict(bool strict) { strict_mode = strict; }

void report_loss(const std::string &what) {
  if (strict_mode) throw Failure(what + " (--strict: nothing was written)");
  print_line("lumiscope: warning: " + what);
}

}  // namespace lumiscope::tool
