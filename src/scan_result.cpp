// Results of lumiscope_scan: handed over as far as the caller's size reaches, or a failure.
#include "scan_result.hpp"

#include <algorithm>
#include <cstring>

#include "render/stages_plane.hpp"

namespace lumiscope::scan_api {

lumiscope::ColorMaps color_map(std::uint32_t colormap) {
  switch (colormap) {
    case LUMISCOPE_COLORMAP_VIRIDIS:
      return lumiscope::ColorMaps::Viridis;
    case LUMISCOPE_COLORMAP_NIPY_SPECTRAL:
      return lumiscope::ColorMaps::NipySpectral;
    case LUMISCOPE_COLORMAP_BINARY:
      return lumiscope::ColorMaps::Binary;
    default:
      return lumiscope::ColorMaps::Plasma;
  }
}

void set_message(lumiscope_scan_result &result, const std::string &message) {
  const std::size_t n = std::min(message.size(), sizeof result.message - 1);
  std::memcpy(result.message, message.data(), n);
  result.message[n] = '\0';
}

// Copies the fields of `full` into the caller's result, as far as its size reaches, with the
// sizes of the elements of its arrays.
void deliver(lumiscope_scan_result full, lumiscope_scan_result *result) {
  full.pass_size = sizeof(lumiscope_pass);
  full.detection_size = sizeof(lumiscope_detection);
  const std::size_t size = result->size;
  std::memcpy(static_cast<void *>(result), &full, std::min(size, sizeof full));
  result->size = size;
}

// The stages view from the first pass's grid of stages (`stages`, cells as in passes[0]).
void attach_stages(lumiscope_scan_result &full, ResultStorage &storage, const std::uint32_t *stages,
                   std::uint32_t model_height, bool detector) {
  namespace render = lumiscope::render;
  if (storage.passes.empty()) {
    storage.stages.assign(std::size_t{full.width} * full.height, 0);
  } else {
    const lumiscope_pass &p = storage.passes[0];
    const render::StagesGrid grid = {stages, p.columns, p.rows, p.scale};
    storage.stages = detector
                         ? render::detector_most_stages(grid, p.window_size, model_height,
                                                        full.width, full.height)
                         : render::folded_most_stages(grid, p.resampled_width, p.resampled_height,
                                                      full.width, full.height);
  }
  full.stages = storage.stages.data();
}

// A successful result: its passes, and the storage it points into, handed over with it.
int succeed(lumiscope_scan_result &full, std::unique_ptr<ResultStorage> storage,
            lumiscope_scan_result *result) {
  full.pass_count = storage->passes.size();
  full.passes = storage->passes.data();
  full.status = LUMISCOPE_OK;
  full.internal = storage.release();
  deliver(full, result);
  return LUMISCOPE_OK;
}

int fail(lumiscope_scan_result *result, const Failure &failure) {
  lumiscope_scan_result full{};
  full.status = failure.status;
  set_message(full, failure.message);
  deliver(full, result);
  return failure.status;
}

}  // namespace lumiscope::scan_api
