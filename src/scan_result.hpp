// What the scan entry points share: the storage a result points into, failures as statuses,
// and handing a result over as far as the caller's size reaches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "core/scan.hpp"
#include "heatmap/heatmap.hpp"
#include "lumiscope.h"

namespace lumiscope::scan_api {

// What a result's pointers point into; result->internal owns it.
struct ResultStorage {
  std::vector<std::uint8_t> heatmap, levels;
  std::vector<std::int32_t> drawing;
  std::vector<std::uint64_t> work;
  std::vector<std::uint32_t> stages;
  std::vector<engines::Grid> records;
  std::vector<lumiscope_pass> passes;
  std::vector<lumiscope_detection> detections;
};

// A status with its message, for the result.
struct Failure {
  int status;
  std::string message;
};

lumiscope::ColorMaps color_map(std::uint32_t colormap);
// Copies the fields of `full` into the caller's result, as far as its size reaches, with the
// sizes of the elements of its arrays.
void deliver(lumiscope_scan_result full, lumiscope_scan_result *result);
// The stages view from the first pass's grid of stages (`stages`, cells as in passes[0]).
void attach_stages(lumiscope_scan_result &full, ResultStorage &storage, const std::uint32_t *stages,
                   std::uint32_t model_height, bool detector);
// A successful result: its passes, and the storage it points into, handed over with it.
int succeed(lumiscope_scan_result &full, std::unique_ptr<ResultStorage> storage,
            lumiscope_scan_result *result);
int fail(lumiscope_scan_result *result, const Failure &failure);

// Either engine's record as the caller's result: the views asked for (LUMISCOPE_VIEW_*), the
// detections grouped (min_neighbours, group_eps), or why there is none.
int deliver_record(engines::ScanRecord record, std::uint32_t views, std::uint32_t min_neighbours,
                   double group_eps, lumiscope_scan_result *result);

}  // namespace lumiscope::scan_api
