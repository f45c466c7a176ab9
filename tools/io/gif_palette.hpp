// The palettes of an animated GIF: each frame gets its own, fitted to it by libavfilter's
// palettegen (one palette per frame) and applied by paletteuse. A heatmap alone has at most 256
// colours, the colour map's, so it keeps them exactly; a frame with more (an overlay, a
// side-by-side view) gets the 256 that fit it best, dithered.
#pragma once

#include <memory>
#include <opencv2/core.hpp>

#include "io/av_support.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
}

namespace lumiscope::tool {

struct FilterGraphFree {
  void operator()(AVFilterGraph *graph) const { avfilter_graph_free(&graph); }
};

class GifPalette {
 public:
  // Frames of this size, in BGR24, timed in time_base. Throws Failure naming path.
  GifPalette(const std::string &path, cv::Size size, AVRational time_base);
  // Hands over one BGR24 frame (its pts set), or null at the end.
  void push(AVFrame *bgr);
  // The next frame with its palette (PAL8), false while none is ready.
  bool take(AVFrame *pal8);

 private:
  [[noreturn]] void fail(int error) const;

  std::string path_;
  std::unique_ptr<AVFilterGraph, FilterGraphFree> graph_;
  AVFilterContext *source_ = nullptr, *sink_ = nullptr;
};

}  // namespace lumiscope::tool
