// PNG encoding without a compression library: the image data in stored (uncompressed) deflate
// blocks, for builds that have no libspng (the WebAssembly modules).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/png.hpp"

namespace lumiscope {
namespace {

const std::array<std::uint32_t, 256> &crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void put_u32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A chunk: length, type, data, and the CRC of type and data.
void put_chunk(std::vector<std::uint8_t> &out, const char type[4],
               const std::vector<std::uint8_t> &data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = start; i < out.size(); ++i) {
    crc = crc_table()[(crc ^ out[i]) & 0xFF] ^ (crc >> 8);
  }
  put_u32(out, crc ^ 0xFFFFFFFFu);
}

}  // namespace

std::vector<std::uint8_t> encode_png_stored(const RgbImage &image) {
  if (image.width == 0 || image.height == 0) return {};
  const std::size_t row = std::size_t{image.width} * 3;
  if (image.pixels.size() != row * image.height) return {};
  // Each row is its filter byte (0: none) and its pixels; zlib's stream of them is a header,
  // stored blocks of at most 65535 bytes, and the Adler-32 of the uncompressed bytes.
  const std::size_t raw_size = (row + 1) * image.height;
  std::vector<std::uint8_t> idat = {0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  std::size_t y = 0, x = 0;  // the next raw byte: row y, x bytes into it (0 is the filter byte)
  for (std::size_t done = 0; done < raw_size;) {
    const std::size_t block = std::min<std::size_t>(raw_size - done, 65535);
    idat.push_back(done + block == raw_size ? 1 : 0);
    idat.push_back(static_cast<std::uint8_t>(block));
    idat.push_back(static_cast<std::uint8_t>(block >> 8));
    idat.push_back(static_cast<std::uint8_t>(~block));
    idat.push_back(static_cast<std::uint8_t>(~block >> 8));
    for (std::size_t i = 0; i < block; ++i) {
      const std::uint8_t byte = x == 0 ? 0 : image.pixels[y * row + x - 1];
      if (++x == row + 1) {
        x = 0;
        ++y;
      }
      idat.push_back(byte);
      a = (a + byte) % 65521;
      b = (b + a) % 65521;
    }
    done += block;
  }
  put_u32(idat, (b << 16) | a);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit truecolour, deflate, no filter, no interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace lumiscope
