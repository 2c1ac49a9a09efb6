/*
 * Turns a PNG held in memory into BGRA pixels in two passes. DecodePng first walks the chunks,
 * checks their checksums and inflates the IDAT data into one buffer of filtered rows, whose size
 * follows from the header. It then takes that buffer row by row: Unfilter restores the row in
 * place and its pixels are reordered into the image. The rows must be restored from the top down,
 * since a row's filter may refer to the restored row above it.
 */
#include "browser/PngDecoder.h"

#include <zlib.h>

#include <cstring>

namespace compat::browser {

namespace {

// Each byte is widened to unsigned before its shift: 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Returns false so that a caller can report and leave in one statement; error may be null.
bool Fail(std::string* error, const char* what) {
  if (error) *error = what;
  return false;
}

// Picks the neighbour nearest to a + b - c, worked out in int because it ranges from -255 to 510.
// Ties go to a, then to b, an order the PNG format fixes. With a = 11, b = 15 and c = 10 the
// estimate is 16, the distances are 5, 1 and 6, and b is returned.
uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = int{a} + int{b} - int{c};
  int pa = p > a ? p - a : a - p;
  int pb = p > b ? p - b : b - p;
  int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes one row's filter in place; prev is the unfiltered row above (zeros
// for the first row).
bool Unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t length, size_t bpp) {
  // Sums wrap modulo 256, as the format requires. The left neighbour is read from row itself, so
  // bytes must be restored from left to right.
  switch (type) {
    case 0: return true;
    case 1:
      for (size_t i = bpp; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < length; ++i) {
        unsigned left = i >= bpp ? row[i - bpp] : 0;
        // The sum can reach 510, so it is halved as unsigned before being cut to a byte.
        row[i] = static_cast<uint8_t>(row[i] + ((left + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < length; ++i) {
        uint8_t left = i >= bpp ? row[i - bpp] : 0;
        uint8_t upLeft = i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + Paeth(left, prev[i], upLeft));
      }
      return true;
    default: return false;
  }
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, DecodedImage& image, std::string* error) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return Fail(error, "not a PNG image");

  uint32_t width = 0, height = 0;
  size_t channels = 0;
  bool haveHeader = false, done = false;
  std::vector<uint8_t> raw;  // filtered rows, each with its filter byte
  size_t rawFilled = 0;
  z_stream zs{};
  bool zsOpen = false;
  // Frees the inflate state on every return below, but only once inflateInit has succeeded and
  // zsOpen is set.
  struct Closer {
    z_stream* zs;
    bool* open;
    ~Closer() {
      if (*open) inflateEnd(zs);
    }
  } closer{&zs, &zsOpen};
  bool streamEnded = false;

  size_t pos = 8;
  while (!done) {
    // A chunk has 12 bytes besides its body: length, type and checksum. This test and the next
    // keep pos at or below size, so size - pos cannot wrap.
    if (size - pos < 12) return Fail(error, "truncated PNG chunk");
    const uint32_t length = ReadBe32(data + pos);
    if (length > size - pos - 12) return Fail(error, "PNG chunk longer than the data");
    const uint8_t* type = data + pos + 4;
    const uint8_t* body = data + pos + 8;
    const uint32_t crc = ReadBe32(body + length);
    if (crc32(crc32(0L, Z_NULL, 0), type, length + 4) != crc) return Fail(error, "PNG chunk checksum mismatch");

    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (haveHeader || length != 13) return Fail(error, "bad PNG header");
      width = ReadBe32(body);
      height = ReadBe32(body + 4);
      const uint8_t depth = body[8], colour = body[9];
      if (body[10] != 0 || body[11] != 0) return Fail(error, "unknown PNG compression or filter method");
      if (body[12] != 0) return Fail(error, "interlaced PNG is not supported");
      if (depth != 8) return Fail(error, "only 8-bit PNG is supported");
      switch (colour) {
        case 0: channels = 1; break;
        case 2: channels = 3; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: return Fail(error, "unsupported PNG colour type");
      }
      // The product needs 64 bits: 65536 x 65536 would wrap to 0 in 32 and pass the limit.
      if (width == 0 || height == 0 || uint64_t{width} * height > kMaxImagePixels)
        return Fail(error, "PNG size out of range");
      // Every row has one filter byte in front, so a 2 x 2 RGB image needs 2 * (1 + 6) = 14 bytes.
      raw.resize(size_t{height} * (1 + size_t{width} * channels));
      if (inflateInit(&zs) != Z_OK) return Fail(error, "zlib initialisation failed");
      zsOpen = true;
      haveHeader = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (!haveHeader) return Fail(error, "PNG data before its header");
      if (!streamEnded && length > 0) {
        zs.next_in = const_cast<Bytef*>(body);
        zs.avail_in = length;
        while (zs.avail_in > 0 && !streamEnded) {
          // Once the image is full, inflate still has the stream's trailer to
          // read; a spare byte tells whether it would write anything more.
          uint8_t spare;
          const bool full = rawFilled == raw.size();
          zs.next_out = full ? &spare : raw.data() + rawFilled;
          zs.avail_out = full ? 1 : static_cast<uInt>(raw.size() - rawFilled);
          int rc = inflate(&zs, Z_NO_FLUSH);
          if (full && zs.avail_out == 0) return Fail(error, "PNG data longer than the image");
          // When the image is full, avail_out counts the spare byte and says nothing about raw.
          if (!full) rawFilled = raw.size() - zs.avail_out;
          if (rc == Z_STREAM_END) {
            streamEnded = true;
          } else if (rc != Z_OK) {
            return Fail(error, "damaged PNG data");
          }
        }
      }
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      done = true;
    } else if ((type[0] & 0x20) == 0) {
      // A clear 0x20 bit means a capital first letter, which marks a chunk the decoder must
      // understand. tEXt (0x74) is skipped, PLTE (0x50) ends up here.
      return Fail(error, "unknown critical PNG chunk");
    }
    pos += 12 + size_t{length};
  }
  if (!haveHeader) return Fail(error, "PNG without header");
  if (rawFilled != raw.size()) return Fail(error, "PNG data shorter than the image");

  const size_t stride = size_t{width} * channels;
  std::vector<uint8_t> zeros(stride, 0);
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.bgra.resize(size_t{width} * height * 4);
  const uint8_t* prev = zeros.data();
  for (size_t y = 0; y < height; ++y) {
    uint8_t* line = raw.data() + y * (stride + 1);
    // The image already has its size and the earlier rows by now, so after a failure its contents
    // must not be used.
    if (!Unfilter(line[0], line + 1, prev, stride, channels)) return Fail(error, "unknown PNG row filter");
    const uint8_t* src = line + 1;
    uint8_t* dst = image.bgra.data() + y * size_t{width} * 4;
    for (size_t x = 0; x < width; ++x, dst += 4, src += channels) {
      switch (channels) {
        case 1: dst[0] = dst[1] = dst[2] = src[0]; dst[3] = 255; break;
        case 2: dst[0] = dst[1] = dst[2] = src[0]; dst[3] = src[1]; break;
        case 3: dst[0] = src[2]; dst[1] = src[1]; dst[2] = src[0]; dst[3] = 255; break;
        default: dst[0] = src[2]; dst[1] = src[1]; dst[2] = src[0]; dst[3] = src[3]; break;
      }
    }
    // This row is now unfiltered, which is what the next row's filter needs.
    prev = line + 1;
  }
  return true;
}

}  // namespace compat::browser
