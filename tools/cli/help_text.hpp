// The help texts, printed by --help: the heatmap command's and inspect's.
#pragma once

namespace lumiscope::tool {

extern const char *const usage_text;
extern const char *const inspect_usage_text;

}  // namespace lumiscope::tool
