// PNG writing through libspng: 8-bit truecolour, unfiltered rows, the fastest deflate level.
// The WebAssembly modules have no libspng: they write encode_png_stored's file.
#include "base/png.hpp"

#if !defined(__EMSCRIPTEN__)
#include <spng.h>
#endif

#include <cstddef>
#include <cstdio>
#include <memory>

namespace lumiscope {
namespace {

#if defined(__EMSCRIPTEN__)

bool encode(std::FILE *file, const RgbImage &image) {
  const std::vector<std::uint8_t> bytes = encode_png_stored(image);
  return !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

#else

struct SpngContextFree {
  void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngContextFree>;

// Encodes into an open file. The context is released before the caller closes the file.
bool encode(std::FILE *file, const RgbImage &image) {
  SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return false;
  if (spng_set_png_file(ctx.get(), file) != 0) return false;
  if (spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1) != 0) return false;
  if (spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING) != 0) return false;

  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  ihdr.compression_method = 0;
  ihdr.filter_method = 0;
  ihdr.interlace_method = SPNG_INTERLACE_NONE;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return false;

  return spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE) == 0;
}

#endif

}  // namespace

bool write_png_file(std::FILE *file, const RgbImage &image) {
  // PNG has no empty images; a buffer of the wrong size is not an image of this shape.
  if (image.width == 0 || image.height == 0) return false;
  if (image.pixels.size() != std::size_t{image.width} * image.height * 3) return false;
  const bool encoded = encode(file, image);
  return encoded && std::fflush(file) == 0 && std::ferror(file) == 0;
}

bool write_png_file(const std::string &path, const RgbImage &image) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = write_png_file(file, image);
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

}  // namespace lumiscope
