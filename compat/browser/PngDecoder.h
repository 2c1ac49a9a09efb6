#pragma once
// Decodes the PNG frames the browser sends into 32-bit BGRA pixels.
// Handles what a browser writes: 8-bit grey, grey with alpha, RGB and RGBA,
// not interlaced. Anything else, or damaged data, is refused with a reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace compat::browser {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // width x height x 4, rows top to bottom
};

// Images above this many pixels are refused before anything is allocated.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 25;

bool DecodePng(const uint8_t* data, size_t size, DecodedImage& image, std::string* error = nullptr);

}  // namespace compat::browser
