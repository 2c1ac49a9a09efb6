/*
 * Checks the encoder mainly by decoding its deltas and comparing the result with the target, so
 * the exact bytes stay free while size limits catch an encoder that stops finding matches. Encode
 * and Decode wrap the one-call forms; Start, Feed and Finish are called directly where piece
 * sizes, window counts or failures matter. Contents come from seeded generators, so a failure
 * repeats on the next run.
 */
#include "vcdiff/Encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vcdiff/Decoder.h"
#include "vcdiff/TestData.h"

namespace vcdiff {
namespace {

using namespace vcdiff::testing;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Uses EXPECT_TRUE because gtest's fatal asserts need a void function; after a failure the caller
// still gets whatever delta holds.
std::string Encode(const std::string& dict, const std::string& target, Encoder::Options options = {}) {
  std::string delta;
  EXPECT_TRUE(Encoder::EncodeAll(Bytes(dict), dict.size(), Bytes(target), target.size(), delta, options));
  return delta;
}

std::string Decode(const std::string& dict, const std::string& delta) {
  std::string out, error;
  EXPECT_TRUE(Decoder::DecodeAll(Bytes(dict), dict.size(), Bytes(delta), delta.size(), out, &error)) << error;
  return out;
}

struct RoundTrip {
  const char* name;
  std::string dict;
  std::string target;
  size_t maxDelta;  // what a working matcher stays under
};

TEST(EncoderTest, RoundTripsAndFindsMatches) {
  std::string text = Text(200000, 1);
  std::string bin = RandomBytes(300000, 2);
  std::string editedText = EditText(text, 3);
  std::string editedBin = EditBinary(bin, 4);
  std::string unrelated = RandomBytes(100000, 5);
  // Text edits come about every 300 bytes, some 670 in all, so 8000 leaves roughly 12 bytes for
  // each. The repeats case pays for its 5000 bytes once, with 100 over for both later copies.
  // Unrelated bytes have nothing worth copying, so that limit allows 64 bytes of overhead.
  std::vector<RoundTrip> cases = {
      {"empty to empty", "", "", 16},
      {"empty dictionary", "", "x", 16},
      {"empty target", text, "", 16},
      {"one byte", "a", "b", 16},
      {"identical", bin, bin, 32},
      {"text with small edits", text, editedText, 8 * 1000},
      {"binary with inserts and deletes", bin, editedBin, 16000},
      {"unrelated", bin, unrelated, unrelated.size() + 64},
      {"runs", "", std::string(100000, '\0') + "tail" + std::string(5000, 'z'), 32},
      {"repeats within the target", "", text.substr(0, 5000) + text.substr(0, 5000) + text.substr(0, 5000), 5100},
      {"target shorter than a hash block", text, text.substr(100, 7), 32},
  };
  for (const RoundTrip& c : cases) {
    std::string delta = Encode(c.dict, c.target);
    EXPECT_EQ(Decode(c.dict, delta), c.target) << c.name;
    EXPECT_LE(delta.size(), c.maxDelta) << c.name;
  }
}

TEST(EncoderTest, PiecesAndWindowsDoNotChangeTheTarget) {
  std::string dict = RandomBytes(50000, 6);
  std::string target = EditBinary(dict, 7) + dict.substr(0, 9000);
  Encoder::Options small;
  small.windowSize = 4096;
  std::string whole = Encode(dict, target, small);

  std::mt19937 rng(8);
  std::string pieced;
  Encoder e(small);
  ASSERT_TRUE(e.Start(Bytes(dict), dict.size(), [&](const uint8_t* p, size_t n) {
    pieced.append(reinterpret_cast<const char*>(p), n);
    return true;
  }));
  for (size_t at = 0; at < target.size();) {
    // Pieces of 1 to 9000 bytes against windows of 4096: one Feed may leave a window incomplete or
    // finish several. The + 1 keeps the loop moving.
    size_t n = std::min<size_t>(target.size() - at, rng() % 9000 + 1);
    ASSERT_TRUE(e.Feed(Bytes(target) + at, n));
    at += n;
  }
  ASSERT_TRUE(e.Finish());
  // Windows are cut by target offset, not by Feed call, so even the delta bytes must agree.
  EXPECT_EQ(pieced, whole);

  int windows = 0;
  Decoder d;
  std::string out;
  d.Start(Bytes(dict), dict.size(), [&](const uint8_t* p, size_t n) {
    ++windows;
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  });
  ASSERT_TRUE(d.Feed(Bytes(whole), whole.size()) && d.Finish()) << d.Error();
  EXPECT_EQ(out, target);
  // The sink runs once per window, and rounding up counts a short last one: 9000 bytes would give
  // 13095 / 4096 = 3.
  EXPECT_EQ(windows, static_cast<int>((target.size() + 4095) / 4096));
}

// A 64 MiB file with ten scattered 1 KiB changes gives a delta under 1% of its size.
TEST(EncoderTest, SmallEditsOfALargeFileGiveASmallDelta) {
  const size_t size = size_t{64} << 20;
  std::string from = RandomBytes(size, 9);
  std::string to = from;
  std::mt19937_64 rng(10);
  for (int i = 0; i < 10; ++i) {
    // Change i stays inside the i-th tenth of the file, since the offset leaves room for its 1024
    // bytes; no two changes overlap.
    size_t at = (size / 10) * i + rng() % (size / 10 - 1024);
    to.replace(at, 1024, RandomBytes(1024, 100 + i));
  }
  std::string delta = Encode(from, to);
  EXPECT_LT(delta.size(), size / 100);
  EXPECT_LT(delta.size(), 10 * 1024 + 1024);  // little more than the new bytes
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 64 MiB strings.
  EXPECT_TRUE(Decode(from, delta) == to);
}

// With the checksum a delta applied to the wrong dictionary fails; the standard
// form, still the default, rebuilds wrong bytes without a word.
TEST(EncoderTest, ChecksumTurnsAWrongRebuildIntoAnError) {
  std::string dict = RandomBytes(300000, 20);
  std::string target = EditBinary(dict, 21);
  Encoder::Options plain;
  plain.windowSize = 100000;
  Encoder::Options checked = plain;
  checked.checksum = true;
  std::string withSum = Encode(dict, target, checked);
  std::string without = Encode(dict, target, plain);
  EXPECT_EQ(Decode(dict, withSum), target);
  // Index 5 follows the three magic bytes, the version and the header indicator, as no optional
  // header fields are written.
  EXPECT_EQ(without[5] & 0x04, 0);  // first window indicator
  EXPECT_EQ(withSum[5] & 0x04, 0x04);

  std::string damaged = dict;
  damaged[250000] ^= 0x20;  // inside the last window's copies
  std::string out, error;
  EXPECT_FALSE(Decoder::DecodeAll(Bytes(damaged), damaged.size(), Bytes(withSum), withSum.size(), out, &error));
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
  out.clear();
  EXPECT_TRUE(Decoder::DecodeAll(Bytes(damaged), damaged.size(), Bytes(without), without.size(), out));
  EXPECT_NE(out, target);
}

TEST(EncoderTest, Errors) {
  Encoder e;
  uint8_t byte = 1;
  EXPECT_FALSE(e.Feed(&byte, 1));
  EXPECT_FALSE(e.Finish());
  EXPECT_FALSE(e.Start(nullptr, 0, nullptr));

  Encoder::Options zero;
  zero.windowSize = 0;
  Encoder bad(zero);
  EXPECT_FALSE(bad.Start(nullptr, 0, [](const uint8_t*, size_t) { return true; }));
  EXPECT_FALSE(bad.Error().empty());

  Encoder refused;
  // Start already writes the file header, so a refusing sink fails here, before any Feed.
  EXPECT_FALSE(refused.Start(nullptr, 0, [](const uint8_t*, size_t) { return false; }));
  EXPECT_NE(refused.Error().find("written"), std::string::npos);
}

}  // namespace
}  // namespace vcdiff
