/*
 * Runs BGR24 frames through a libavfilter graph and hands them back as PAL8, each with a palette
 * made for it alone. The constructor builds the whole graph: a buffer source, a sink, and the
 * palette filters parsed between them. After that the caller alternates push and take, which share
 * nothing but the two end contexts, and pushes null once to flush the graph.
 */
#include "io/gif_palette.hpp"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include "base/failure.hpp"

namespace lumiscope::tool {
namespace {

struct FilterInOutFree {
  void operator()(AVFilterInOut *list) const { avfilter_inout_free(&list); }
};

}  // namespace

GifPalette::GifPalette(const std::string &path, cv::Size size, AVRational time_base)
    : path_(path), graph_(avfilter_graph_alloc()) {
  if (!graph_) fail(AVERROR(ENOMEM));
  graph_->nb_threads = 1;
  // The pixel format goes in as its enum number; a 640x480 video timed in 1/100 gives
  // "video_size=640x480:pix_fmt=N:time_base=1/100:pixel_aspect=1/1".
  const std::string source_args = "video_size=" + std::to_string(size.width) + "x" +
                                  std::to_string(size.height) +
                                  ":pix_fmt=" + std::to_string(AV_PIX_FMT_BGR24) +
                                  ":time_base=" + std::to_string(time_base.num) + "/" +
                                  std::to_string(time_base.den) + ":pixel_aspect=1/1";
  int error = avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in",
                                           source_args.c_str(), nullptr, graph_.get());
  if (error >= 0) {
    error = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                         nullptr, graph_.get());
  }
  if (error < 0) fail(error);
  // A palette of the frame's own colours (all 256 entries, none kept for transparency), used
  // for that frame alone.
  const char *const description =
      "split[a][b];"
      "[a]palettegen=stats_mode=single:reserve_transparent=0:max_colors=256[p];"
      "[b][p]paletteuse=new=1";
  std::unique_ptr<AVFilterInOut, FilterInOutFree> outputs(avfilter_inout_alloc()),
      inputs(avfilter_inout_alloc());
  if (!outputs || !inputs) fail(AVERROR(ENOMEM));
  // The lists are named from the outside: what the source puts out feeds the description's open
  // input, which defaults to "in", and the sink takes its open output, "out".
  outputs->name = av_strdup("in");
  outputs->filter_ctx = source_;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink_;
  // The parser changes both list heads, so ownership leaves the smart pointers here, and what
  // remains is freed by hand before an error can throw.
  AVFilterInOut *in = inputs.release(), *out = outputs.release();
  error = avfilter_graph_parse_ptr(graph_.get(), description, &in, &out, nullptr);
  avfilter_inout_free(&in);
  avfilter_inout_free(&out);
  if (error >= 0) error = avfilter_graph_config(graph_.get(), nullptr);
  if (error < 0) fail(error);
}

void GifPalette::fail(int error) const {
  throw Failure("cannot write " + path_ +
                ": the GIF palette filter failed: " + av_error_text(error));
}

void GifPalette::push(AVFrame *bgr) {
  // KEEP_REF makes the graph take its own reference, so the frame stays the caller's.
  const int error = av_buffersrc_add_frame_flags(source_, bgr, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (error < 0) fail(error);
}

bool GifPalette::take(AVFrame *pal8) {
  const int error = av_buffersink_get_frame(sink_, pal8);
  // EAGAIN asks for another push and EOF follows the null one; the caller sees false for both.
  if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return false;
  if (error < 0) fail(error);
  return true;
}

}  // namespace lumiscope::tool
