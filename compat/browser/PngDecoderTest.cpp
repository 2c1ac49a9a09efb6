/*
 * Tests the PNG decoder against images built in memory, and the Base64 functions against short
 * texts. PngParams describes an image by its header fields and its already filtered rows; MakePng
 * compresses the rows and wraps them in chunks with valid checksums. The tests can therefore
 * choose each row's filter byte and work out the expected pixels by hand, or break one property of
 * an otherwise good image.
 */
#include "browser/PngDecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "browser/Base64.h"

namespace compat::browser {
namespace {

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The checksum covers the type and the data but not the length, so both are gathered in body
// first.
void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  PutBe32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  PutBe32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

struct PngParams {
  uint32_t width = 2;
  uint32_t height = 2;
  uint8_t depth = 8;
  uint8_t colour = 2;
  uint8_t interlace = 0;
  std::vector<uint8_t> rows;  // filter byte plus row bytes, every row
  size_t idatSplit = 0;       // >0: the stream in two IDAT chunks
};

std::vector<uint8_t> MakePng(const PngParams& params) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBe32(header, params.width);
  PutBe32(header, params.height);
  header.insert(header.end(), {params.depth, params.colour, 0, 0, params.interlace});
  Chunk(png, "IHDR", header);
  // compress takes the buffer's capacity in size and leaves the number of bytes written there,
  // hence the second resize.
  uLongf size = compressBound(static_cast<uLong>(params.rows.size()));
  std::vector<uint8_t> z(size);
  compress(z.data(), &size, params.rows.data(), static_cast<uLong>(params.rows.size()));
  z.resize(size);
  // A split at 0 or past the end would leave one part empty or out of range, so such values give a
  // single IDAT chunk.
  if (params.idatSplit > 0 && params.idatSplit < z.size()) {
    Chunk(png, "IDAT", std::vector<uint8_t>(z.begin(), z.begin() + static_cast<long>(params.idatSplit)));
    Chunk(png, "tEXt", {'k', 0, 'v'});  // ancillary chunks are skipped
    Chunk(png, "IDAT", std::vector<uint8_t>(z.begin() + static_cast<long>(params.idatSplit), z.end()));
  } else {
    Chunk(png, "IDAT", z);
  }
  Chunk(png, "IEND", {});
  return png;
}

// Two RGB rows: the first with the Sub filter, the second with Paeth.
PngParams RgbParams() {
  // The defaults already describe a 2 x 2 RGB image, so each row is one filter byte and six colour
  // bytes.
  PngParams params;
  params.rows = {1, 10, 20, 30, 5, 5, 5,  //
               4, 1, 2, 3, 4, 5, 6};
  return params;
}

TEST(PngDecoderTest, DecodesEveryFilterAndColourTypeToBgra) {
  DecodedImage image;
  std::string error;
  std::vector<uint8_t> png = MakePng(RgbParams());
  ASSERT_TRUE(DecodePng(png.data(), png.size(), image, &error)) << error;
  ASSERT_EQ(image.width, 2);
  ASSERT_EQ(image.height, 2);
  // Row 0 (Sub): (10,20,30), (15,25,35). Row 1 (Paeth over row 0): (11,22,33), (19,30,41).
  const std::vector<uint8_t> expected = {30, 20, 10, 255, 35, 25, 15, 255, 33, 22, 11, 255, 41, 30, 19, 255};
  EXPECT_EQ(image.bgra, expected);

  PngParams rgba;  // the Up filter, with alpha
  rgba.colour = 6;
  rgba.rows = {0, 1, 2, 3, 4, 5, 6, 7, 8,  //
               2, 1, 1, 1, 1, 1, 1, 1, 1};
  rgba.height = 2;
  png = MakePng(rgba);
  ASSERT_TRUE(DecodePng(png.data(), png.size(), image, &error)) << error;
  // Row 1 adds 1 to every byte of row 0, alpha included: its first pixel is (2,3,4,5) in RGBA and
  // 4, 3, 2, 5 in BGRA.
  EXPECT_EQ(image.bgra, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 4, 3, 2, 5, 8, 7, 6, 9}));

  PngParams grey;  // grey with alpha, Average filter, stream in two chunks
  grey.colour = 4;
  grey.width = 2;
  grey.height = 1;
  grey.rows = {3, 100, 50, 20, 10};
  // Inflating has to carry on across the chunk border and the text chunk that MakePng puts there.
  grey.idatSplit = 3;
  png = MakePng(grey);
  ASSERT_TRUE(DecodePng(png.data(), png.size(), image, &error)) << error;
  // Average: 100, 50, then 20 + 100/2 = 70, 10 + 50/2 = 35.
  EXPECT_EQ(image.bgra, (std::vector<uint8_t>{100, 100, 100, 50, 70, 70, 70, 35}));
}

// Every case starts from the valid image of RgbParams and spoils one thing, either in the
// parameters, so that checksums still match, or in the finished bytes.
TEST(PngDecoderTest, RefusesWhatItCannotOrMustNotDecode) {
  using Edit = std::function<void(PngParams&)>;
  using Bytes = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* what;
    Edit params;
    Bytes bytes;
    const char* says;
  };
  // Byte 20 is the first byte of the height, yet the checksum is reported because it is tested
  // before the header is read. Cutting 5 bytes leaves 7 of the 12 in IEND. The short case keeps 10
  // of the 14 row bytes, the long one has 30.
  const Case cases[] = {
      {"not a PNG", nullptr, [](std::vector<uint8_t>& png) { png[1] = 'X'; }, "not a PNG"},
      {"checksum", nullptr, [](std::vector<uint8_t>& png) { png[20] ^= 1; }, "checksum"},
      {"truncated", nullptr, [](std::vector<uint8_t>& png) { png.erase(png.end() - 5, png.end()); }, "truncated"},
      {"interlaced", [](PngParams& s) { s.interlace = 1; }, nullptr, "interlaced"},
      {"16-bit", [](PngParams& s) { s.depth = 16; }, nullptr, "8-bit"},
      {"palette", [](PngParams& s) { s.colour = 3; }, nullptr, "colour type"},
      {"huge", [](PngParams& s) { s.width = s.height = 100000; }, nullptr, "size out of range"},
      {"short data", [](PngParams& s) { s.rows.erase(s.rows.begin() + 10, s.rows.end()); }, nullptr, "shorter"},
      {"long data", [](PngParams& s) { s.rows.insert(s.rows.end(), 16, uint8_t{0}); }, nullptr, "longer"},
      {"bad filter", [](PngParams& s) { s.rows[0] = 9; }, nullptr, "row filter"},
  };
  for (const Case& c : cases) {
    PngParams params = RgbParams();
    // An edit given as nullptr is an empty std::function, which tests false.
    if (c.params) c.params(params);
    std::vector<uint8_t> png = MakePng(params);
    if (c.bytes) c.bytes(png);
    DecodedImage image;
    std::string error;
    EXPECT_FALSE(DecodePng(png.data(), png.size(), image, &error)) << c.what;
    // Checking the message shows that the image was refused for the intended reason and not by an
    // earlier test.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
  }
}

// Lengths 0 to 6 cover each remainder modulo 3, and so no padding, one '=' and two.
TEST(Base64Test, RoundTripsAndRefusesBadText) {
  for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string encoded = Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(Base64Decode(encoded, decoded)) << encoded;
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), text);
  }
  // The bits split into 62, 63 and 60, which reach both non-alphanumeric characters of the
  // alphabet: '+', '/' and then '8'.
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("\xFB\xFF"), 2), "+/8=");
  std::vector<uint8_t> out;
  // In turn: a length that is no multiple of four, a foreign character, too much padding, and
  // padding at the front or before a digit.
  for (const char* bad : {"abc", "ab!=", "a===", "=abc", "ab=c"}) EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

}  // namespace
}  // namespace compat::browser
