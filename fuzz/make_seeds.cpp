// Seeds for the reader fuzz target: the first stages of real cascades, with just the features
// they use, written back in the trainer's layout. Small enough to mutate quickly, real enough
// to reach every part of the reader.
//
//   make_seeds OUT_DIR CASCADE...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "fuzz/cascade_xml.hpp"

namespace {

using Cascade = lumiscope::HaarClassifier;

// The first `stages` stages of `full`, with the features list reduced to those they use.
Cascade first_stages(const Cascade &full, std::size_t stages) {
  Cascade part = full;
  part.stages.resize(std::min(stages, full.stages.size()));
  part.features.clear();
  for (const auto &stage : part.stages) {
    for (const auto &weak : stage.weak_classifiers) {
      bool known = false;
      for (const auto &feature : part.features) known = known || feature == weak.feature;
      if (!known) part.features.push_back(weak.feature);
    }
  }
  part.stage_num = 2 * part.stages.size() + 1;
  return part;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR CASCADE...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  for (int i = 2; i < argc; ++i) {
    auto loaded = Cascade::from_xml(argv[i], /*print_syntax_error=*/false);
    if (!std::holds_alternative<Cascade>(loaded)) continue;  // not in the trainer's layout
    const auto &cascade = std::get<Cascade>(loaded);
    for (std::size_t stages : {1, 3}) {
      const std::string name = std::filesystem::path(argv[i]).stem().string() + "-" +
                               std::to_string(stages) + "stages.xml";
      std::ofstream(out / name) << lumiscope::fuzzing::write_cascade_xml(
          first_stages(cascade, stages));
    }
  }
  return 0;
}
