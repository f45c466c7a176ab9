/*
 * Decodes a PNG file through libspng into packed RGB, giving an empty optional at the first step
 * that fails; writing goes through the library's own PNG writer.
 */
#include "support/png_io.hpp"

#include <spng.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/png.hpp"

namespace lumiscope::testing {
namespace {

struct SpngContextFree {
  void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};

// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(std::FILE *file) const { std::fclose(file); }
};

}  // namespace

std::optional<RgbImage> read_png_rgb(const std::string &path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  // Declared after the file, so it is destroyed first, while the stream it reads from is still
  // open.
  std::unique_ptr<spng_ctx, SpngContextFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  if (spng_set_png_file(ctx.get(), file.get()) != 0) return std::nullopt;

  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size) != 0) return std::nullopt;

  RgbImage image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  // Rows must be unpadded, three bytes per pixel: 4 by 2 needs exactly 24.
  if (size != std::size_t{ihdr.width} * ihdr.height * 3) return std::nullopt;
  if (spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGB8, 0) != 0) {
    return std::nullopt;
  }
  return image;
}

bool write_png_rgb(const std::string &path, const RgbImage &image) {
  return write_png_file(path, image);
}

}  // namespace lumiscope::testing
