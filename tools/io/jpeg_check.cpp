/*
 * Decodes a JPEG from memory with libjpeg, throws the pixels away and keeps the first complaint.
 * jpeg_damage passes a zeroed Checker to decode_for_warnings, which installs on_error and
 * on_message as libjpeg's callbacks. Warnings are noted and decoding goes on; a fatal error is
 * noted and jumps back out of the library.
 */
#include "io/jpeg_check.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace lumiscope::tool {
namespace {

struct Checker {
  jpeg_error_mgr manager;  // first: libjpeg's pointer to it is a pointer to the checker
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool damaged;
};

void on_error(j_common_ptr info) {
  Checker *checker = reinterpret_cast<Checker *>(info->err);
  // A warning noted earlier keeps its place, as it is nearer to where the damage began.
  if (!checker->damaged) info->err->format_message(info, checker->message);
  checker->damaged = true;
  // libjpeg does not expect error_exit to return, so control leaves through the jump.
  std::longjmp(checker->jump, 1);
}

void on_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // traces, not warnings
  const int code = info->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) return;
  Checker *checker = reinterpret_cast<Checker *>(info->err);
  if (!checker->damaged) info->err->format_message(info, checker->message);
  checker->damaged = true;
}

// Plain C-style code between setjmp and longjmp: no object here has a destructor to skip.
void decode_for_warnings(Checker &checker, const unsigned char *data, std::size_t size) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&checker.manager);
  // jpeg_std_error has just filled in all the default callbacks, so these two must be set after
  // it.
  checker.manager.error_exit = on_error;
  checker.manager.emit_message = on_message;
  jpeg_create_decompress(&info);
  if (setjmp(checker.jump) == 0) {
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // Other colour spaces, such as CMYK, keep libjpeg's default output, which is why the row is
    // sized by output_components.
    if (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_GRAYSCALE) {
      info.out_color_space = JCS_GRAYSCALE;
    }
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
    jpeg_finish_decompress(&info);
  }
  // Reached after a full decode and after a jump alike; it also frees the row, which came from the
  // image's pool.
  jpeg_destroy_decompress(&info);
}

}  // namespace

bool looks_like_jpeg(const unsigned char *data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::optional<std::string> jpeg_damage(const unsigned char *data, std::size_t size) {
  Checker checker{};
  decode_for_warnings(checker, data, size);
  if (!checker.damaged) return std::nullopt;
  return std::string(checker.message);
}

}  // namespace lumiscope::tool
