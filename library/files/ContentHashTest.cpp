/*
 * Checks the SHA-224, SHA-256 and MD5 helpers against published digests, then pins down how they
 * behave at the edges. The known-answer tests walk a table of inputs and compare hex text, in
 * upper case for SHA and lower case for MD5. The later tests show that an output buffer that is
 * too small is refused before its first byte is touched, and that a finished SHA-224 state accepts
 * no more work.
 */
#include "files/ContentHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Rovanel {
namespace {

// Writes the high four bits of a byte first, so 0xd4 becomes "d4". The digits are lower case
// because the MD5 digests below are written that way and are compared as text.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// 56 letters, chosen for the padding: with the one marker byte and the eight length bytes SHA-2
// adds, 65 bytes no longer fit one 64-byte block, so a second block has to be hashed.
const char kTwoBlock[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// FIPS 180-4 examples, in the upper case our texts use.
TEST(ContentHashTest, Sha224TextsMatchTheStandard) {
  struct Case {
    std::string input;
    const char* text;
  } cases[] = {
      {"abc", "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7"},
      {kTwoBlock, "75388B16512776CC5DBA5DA1FD890150B0C6455CB4F58B1952522525"},
      {"", "D14A028C2A3A2BC9476102BB288234C415A2B01F828EA62AC5B3E42F"},
      {std::string(1000000, 'a'), "20794655980C91D8BBB4C1EA97618A4BF03F42581948B2EE4EE7AD67"},
  };
  for (const Case& c : cases) {
    SHA224State state;
    // Fed in uneven blocks, as the file and chunk loops do.
    for (size_t at = 0; at < c.input.size(); at += 4099) {
      ASSERT_TRUE(state.Process(c.input.data() + at, std::min<size_t>(4099, c.input.size() - at)));
    }
    char text[kSHA224HexSize];
    ASSERT_TRUE(FinishSHA224Hex(state, text, sizeof text));
    EXPECT_STREQ(text, c.text);
  }
}

TEST(ContentHashTest, Sha256TextsMatchTheStandard) {
  struct Case {
    std::string input;
    const char* text;
  } cases[] = {
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {kTwoBlock, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
  };
  for (const Case& c : cases) {
    uint8_t digest[kSHA256DigestSize];
    ASSERT_TRUE(ComputeSHA256Digest(c.input.data(), c.input.size(), digest));
    char text[kSHA256HexSize];
    ASSERT_TRUE(SHA256DigestToHex(digest, text, sizeof text));
    EXPECT_STREQ(text, c.text);
  }
}

// RFC 1321 test suite.
TEST(ContentHashTest, Md5MatchesRfc1321) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    uint8_t out[kMD5DigestSize];
    ASSERT_TRUE(ComputeMD5Digest(c.input, static_cast<uint32_t>(std::strlen(c.input)), out, sizeof out));
    EXPECT_EQ(Hex(out, sizeof out), c.digest) << c.input;
  }
}

TEST(ContentHashTest, OutputSizeLimits) {
  // MD5: 15 bytes are refused untouched; 16 are filled exactly.
  std::vector<uint8_t> md5(20, 0xEE);
  EXPECT_FALSE(ComputeMD5Digest("abc", 3, md5.data(), 15));
  EXPECT_EQ(md5, std::vector<uint8_t>(20, 0xEE));
  EXPECT_TRUE(ComputeMD5Digest("abc", 3, md5.data(), 16));
  EXPECT_EQ(Hex(md5.data(), 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5[16], 0xEE);

  // The first byte is 0xAB and the rest are zero, so the text must begin with "AB", which also
  // proves upper case. 28 bytes need 56 digits and a terminator: 56 is one too few and 57 is
  // exact.
  uint8_t digest224[kSHA224DigestSize] = {0xAB};
  char text[80];
  std::memset(text, '#', sizeof text);
  EXPECT_FALSE(SHA224DigestToHex(digest224, text, 56));
  EXPECT_EQ(text[0], '#');
  EXPECT_TRUE(SHA224DigestToHex(digest224, text, 57));
  EXPECT_EQ(std::strlen(text), 56u);
  EXPECT_EQ(text[0], 'A');
  EXPECT_EQ(text[1], 'B');
  EXPECT_EQ(text[57], '#');

  // A refused finish leaves the state running, so a second try still works.
  SHA224State state;
  ASSERT_TRUE(state.Process("abc", 3));
  std::memset(text, '#', sizeof text);
  EXPECT_FALSE(FinishSHA224Hex(state, text, 56));
  EXPECT_EQ(text[0], '#');
  ASSERT_TRUE(FinishSHA224Hex(state, text, 57));
  EXPECT_STREQ(text, "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");

  uint8_t digest256[kSHA256DigestSize] = {};
  std::memset(text, '#', sizeof text);
  EXPECT_FALSE(SHA256DigestToHex(digest256, text, 64));
  EXPECT_EQ(text[0], '#');
  EXPECT_TRUE(SHA256DigestToHex(digest256, text, 65));
  EXPECT_EQ(std::string(text), std::string(64, '0'));
}

TEST(ContentHashTest, StateRestartsAndRefusesAfterFinish) {
  SHA224State state;
  ASSERT_TRUE(state.Process("junk", 4));
  // Start throws away what was fed so far; if "junk" were still in the state, the digest of "abc"
  // below would not match.
  ASSERT_TRUE(state.Start());
  ASSERT_TRUE(state.Process("abc", 3));
  char text[kSHA224HexSize];
  ASSERT_TRUE(FinishSHA224Hex(state, text, sizeof text));
  EXPECT_STREQ(text, "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");
  // A finished state does not hash on as if nothing happened.
  EXPECT_FALSE(state.Process("abc", 3));
  // Finishing twice fails as well, so a caller cannot take a second digest from a state that is
  // used up.
  EXPECT_FALSE(FinishSHA224Hex(state, text, sizeof text));
  // Null data with a size is refused rather than read.
  uint8_t out[kSHA256DigestSize];
  EXPECT_FALSE(ComputeSHA256Digest(nullptr, 5, out));
  EXPECT_FALSE(ComputeMD5Digest(nullptr, 5, out, sizeof out));
}

}  // namespace
}  // namespace Rovanel
