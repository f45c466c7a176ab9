/*
 * Writes and reads P6 images as a text header followed by the raw pixel bytes.
 */
#include "support/ppm.hpp"

#include <fstream>

namespace lumiscope::testing {

void write_ppm(const std::string &path, const RgbImage &image) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  out.write(reinterpret_cast<const char *>(image.pixels.data()), image.pixels.size());
}

std::optional<RgbImage> read_ppm(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  unsigned w = 0, h = 0, max = 0;
  if (!(in >> magic >> w >> h >> max) || magic != "P6" || max != 255) return std::nullopt;
  // Drops the single newline after 255; otherwise it would become the first sample and shift the
  // rest.
  in.get();
  RgbImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  in.read(reinterpret_cast<char *>(image.pixels.data()), image.pixels.size());
  // A short read sets failbit: a 2 by 1 image needs 6 bytes.
  if (!in) return std::nullopt;
  return image;
}

}  // namespace lumiscope::testing
