// libFuzzer target: the PNG frames the browser sends. Damaged images must be
// refused without reading or writing outside their buffers.
#include <cstdint>
#include <cstdlib>

#include "browser/PngDecoder.h"

using namespace compat::browser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodedImage image;
  std::string error;
  if (DecodePng(data, size, image, &error)) {
    if (image.bgra.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) abort();
  } else if (error.empty()) {
    abort();
  }
  return 0;
}
