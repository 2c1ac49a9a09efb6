/*
 * Runs the decoder on deltas assembled byte by byte and compares the result with targets worked
 * out by hand. One rich window, decoded against a 26-letter dictionary, is the base: tests use it
 * whole, chain it with further windows, cut it short, or spoil one field of it and expect a
 * matching error text. Most tests hand over the whole delta through DecodeAll; those concerned
 * with piece sizes, truncation, early refusal or misuse drive Start, Feed and Finish themselves,
 * often with a sink that gathers the output and counts its calls.
 */
#include "vcdiff/Decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vcdiff/Adler32.h"
#include "vcdiff/TestDelta.h"

namespace vcdiff {
namespace {

using testing::AdlerOf;
using testing::FileHeader;
using testing::Window;
using testing::WindowFields;

// Each letter sits at its alphabet index, so copy addresses are easy to check. In a window whose
// segment is the whole dictionary, addresses 0 to 25 are these letters and the target begins at
// address 26.
const std::string kDict = "abcdefghijklmnopqrstuvwxyz";

// The pointer is borrowed from the string, so the string must outlive its use and stay unchanged
// meanwhile.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One window that uses every instruction kind, every address mode family, an
// overlapping copy, a copy running from the source on into the target, and both
// kinds of double instruction.
WindowFields EveryInstructionWindow() {
  WindowFields w;
  w.indicator = 0x01;
  w.segSize = 26;
  w.targetLen = 58;
  w.data = "XYZz!?";
  // The initializer list keeps the zero bytes that a C string literal would end at. In the default
  // code table 20, 36, 68 and 116 are COPY 4 in self, here, near and same mode, and 4 is ADD 3.
  // Then 0 is RUN, with the following 5 as its size. 22, 26 and 24 copy 6, 10 and 8 bytes in self
  // mode, 163 is ADD 1 with COPY 4, and 247 is COPY 4 with ADD 1. Together they make 58 bytes.
  w.inst = std::string({char(20), char(36), char(68), char(116), char(4), char(0), char(5), char(22), char(26),
                        char(24), char(163), char(247)});
  // One entry per COPY, in order. The second is in here mode: 26 + 4 bytes made gives 30, less 20
  // is 10, "klmn". The third adds 5 to near slot 1, which holds 10, giving 15, "pqrs". The fourth
  // finds 10 again in the same cache. Address 51 is target offset 25 while 30 bytes exist, so the
  // 10-byte copy repeats its own first 5. Address 22 takes "wxyz" from the dictionary and runs on
  // into "abcd" of the target.
  w.addr = std::string({char(0), char(20), char(5), char(10), char(42), char(51), char(22), char(0), char(4)});
  return w;
}
const std::string kEveryInstructionTarget =
    "abcd" "klmn" "pqrs" "klmn" "XYZ" "zzzzz" "XYZzzz" "YZzzzYZzzz" "wxyzabcd" "!abcd" "efgh?";

// Three windows: the one above, a 4-byte ADD, and a VCD_TARGET window whose
// segment spans both earlier windows, each with an Adler-32 as xdelta3 writes it.
std::string MultiWindowDelta(std::string& target, std::vector<size_t>* boundaries = nullptr) {
  WindowFields w1 = EveryInstructionWindow();
  w1.adler = AdlerOf(kEveryInstructionTarget);
  WindowFields w2;
  w2.targetLen = 4;
  w2.data = "1234";
  w2.inst = std::string(1, char(5));
  w2.adler = AdlerOf("1234");
  WindowFields w3;
  w3.indicator = 0x02;
  w3.segSize = 8;
  w3.segPos = 54;  // the last 4 bytes of window 1 and all of window 2
  w3.targetLen = 8;
  w3.inst = std::string(1, char(19 + 5));  // COPY 8, self mode
  // Addresses count from the start of the segment, so 0 means target offset 54 here.
  w3.addr = std::string(1, char(0));
  target = kEveryInstructionTarget + "1234" + kEveryInstructionTarget.substr(54) + "1234";
  w3.adler = AdlerOf(target.substr(62));
  std::string delta = FileHeader() + Window(w1) + Window(w2);
  // The ends of the file header and of the first two windows. The end of the whole delta is left
  // out because the truncation test stops before it.
  if (boundaries) *boundaries = {5, 5 + Window(w1).size(), delta.size()};
  return delta + Window(w3);
}

struct Collect {
  std::string out;
  int calls = 0;
  Sink sink() {
    // The lambda holds this object's address, so the object must stay in place for as long as the
    // decoder may call the sink.
    return [this](const uint8_t* p, size_t n) {
      out.append(reinterpret_cast<const char*>(p), n);
      ++calls;
      return true;
    };
  }
};

TEST(Adler32Test, KnownValues) {
  EXPECT_EQ(Adler32(1, nullptr, 0), 1u);
  EXPECT_EQ(Adler32(1, Bytes("Wikipedia"), 9), 0x11E60398u);
  std::string big(100000, '\xFF');  // long enough to need the modulo inside the loop
  // Feeding the first half's result in as the start value must give the same sum as a single pass.
  EXPECT_EQ(Adler32(Adler32(1, Bytes(big), 50000), Bytes(big) + 50000, 50000), Adler32(1, Bytes(big), big.size()));
}

TEST(DecoderTest, DecodesEveryInstructionAndAddressMode) {
  std::string delta = FileHeader() + Window(EveryInstructionWindow());
  std::string out, error;
  ASSERT_TRUE(Decoder::DecodeAll(Bytes(kDict), kDict.size(), Bytes(delta), delta.size(), out, &error)) << error;
  EXPECT_EQ(out, kEveryInstructionTarget);
}

TEST(DecoderTest, TargetSegmentsAndChecksumsAcrossWindowsInAnyPieces) {
  std::string target;
  std::string delta = MultiWindowDelta(target);
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Collect c;
    Decoder d;
    d.Start(Bytes(kDict), kDict.size(), c.sink());
    size_t at = 0;
    while (at < delta.size()) {
      // Round 0 feeds single bytes, so every header field and section gets split; later rounds use
      // 1 to 40 bytes. The fixed seed makes a failing round repeatable.
      size_t n = round == 0 ? 1 : std::min<size_t>(delta.size() - at, rng() % 40 + 1);
      ASSERT_TRUE(d.Feed(Bytes(delta) + at, n)) << d.Error();
      at += n;
    }
    ASSERT_TRUE(d.Finish()) << d.Error();
    EXPECT_EQ(c.out, target);
    EXPECT_EQ(c.calls, 3);
    EXPECT_EQ(d.TargetSize(), target.size());
  }
}

// Window 1 is held as delta; window 2 spends more delta than it makes (padded
// addresses), so the decoder rebuilds window 1 and holds the target from there
// on. A VCD_TARGET window then copies across both.
TEST(DecoderTest, TargetSegmentSpansWindowsHeldAsDeltaAndAsTarget) {
  WindowFields w2;
  w2.indicator = 0x01;
  w2.segSize = 26;
  w2.targetLen = 48;
  std::string made;
  for (int i = 0; i < 12; ++i) {
    w2.inst += char(20);  // COPY 4, self mode
    // Nine 0x80 bytes are zero digits with the continuation bit set, so the ten-byte varint still
    // means i. Each copy costs 1 + 10 bytes of delta for 4 of target: 132 against 48 for the
    // window.
    w2.addr += std::string(9, '\x80') + char(i);
    made += kDict.substr(i, 4);
  }
  WindowFields w3;
  w3.indicator = 0x02;
  w3.segSize = 16;
  // Offsets 50 to 65 are the last 8 bytes of the 58-byte first window and the first 8 of the
  // second.
  w3.segPos = 50;
  w3.targetLen = 16;
  w3.inst = std::string(1, char(32));  // COPY 16, self mode
  w3.addr = std::string(1, char(0));
  std::string target = kEveryInstructionTarget + made;
  target += target.substr(50, 16);
  std::string delta = FileHeader() + Window(EveryInstructionWindow()) + Window(w2) + Window(w3);
  std::string out, error;
  ASSERT_TRUE(Decoder::DecodeAll(Bytes(kDict), kDict.size(), Bytes(delta), delta.size(), out, &error)) << error;
  EXPECT_EQ(out, target);
}

TEST(DecoderTest, EveryTruncationFailsExceptAtWindowBoundaries) {
  std::string target;
  std::vector<size_t> boundaries;
  std::string delta = MultiWindowDelta(target, &boundaries);
  for (size_t n = 0; n < delta.size(); ++n) {
    Collect c;
    Decoder d;
    d.Start(Bytes(kDict), kDict.size(), c.sink());
    bool ok = d.Feed(Bytes(delta), n) && d.Finish();
    // A cut between windows leaves a shorter delta that is still whole.
    bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    EXPECT_EQ(ok, boundary) << n << ": " << d.Error();
    if (!ok) {
      EXPECT_FALSE(d.Error().empty());
    }
    // Whatever reached the sink before the cut must be a correct beginning of the target, even
    // when the decode fails.
    EXPECT_EQ(c.out, target.substr(0, c.out.size()));
  }
}

TEST(DecoderTest, SkipsApplicationHeader) {
  std::string delta = FileHeader(0x04) + std::string(1, char(11)) + "name.bin//x" + Window(EveryInstructionWindow());
  std::string out, error;
  ASSERT_TRUE(Decoder::DecodeAll(Bytes(kDict), kDict.size(), Bytes(delta), delta.size(), out, &error)) << error;
  EXPECT_EQ(out, kEveryInstructionTarget);
}

TEST(DecoderTest, EmptyTargetWindowAndHeaderOnly) {
  std::string out, error;
  // Zero-size instructions in an empty window still consume their data and address.
  WindowFields zero;
  zero.indicator = 0x01;
  zero.segSize = 26;
  zero.data = "r";
  // Opcodes 1, 0 and 19 have no size of their own in the table, so each reads the zero that
  // follows it as its size.
  zero.inst = std::string({char(1), char(0), char(0), char(0), char(19), char(0)});  // ADD 0, RUN 0, COPY 0
  zero.addr = std::string(1, char(3));
  std::string zeros = FileHeader() + Window(zero);
  EXPECT_TRUE(Decoder::DecodeAll(Bytes(kDict), kDict.size(), Bytes(zeros), zeros.size(), out, &error)) << error;
  std::string headerOnly = FileHeader();
  EXPECT_TRUE(Decoder::DecodeAll(nullptr, 0, Bytes(headerOnly), headerOnly.size(), out, &error)) << error;
  std::string empty = FileHeader() + Window(WindowFields{});
  EXPECT_TRUE(Decoder::DecodeAll(nullptr, 0, Bytes(empty), empty.size(), out, &error)) << error;
  EXPECT_TRUE(out.empty());
  // Without a single byte the file header is never completed, so this fails where the header alone
  // succeeds.
  EXPECT_FALSE(Decoder::DecodeAll(nullptr, 0, nullptr, 0, out, &error));
}

struct BadCase {
  const char* name;
  std::string delta;
  const char* error;  // a piece of the expected message
};

std::vector<BadCase> BadCases() {
  std::vector<BadCase> cases;
  // Each edit spoils a window that is otherwise valid, so the expected message can be tied to that
  // one change.
  auto win = [](auto edit) {
    WindowFields w = EveryInstructionWindow();
    edit(w);
    return FileHeader() + Window(w);
  };
  std::string good = Window(EveryInstructionWindow());
  // The explicit length is needed because the header contains zero bytes.
  cases.push_back({"bad magic", std::string("\xD6\xC3\xC5\x00\x00", 5) + good, "magic"});
  cases.push_back({"version", std::string("\xD6\xC3\xC4\x01\x00", 5) + good, "version"});
  cases.push_back({"open-vcdiff extensions", std::string("\xD6\xC3\xC4S\x00", 5) + good, "version 'S'"});
  cases.push_back({"secondary compressor", FileHeader(0x01) + "\x02" + good, "secondary"});
  cases.push_back({"code table", FileHeader(0x02) + "\x05" + good, "code table"});
  cases.push_back({"reserved header bits", FileHeader(0x08) + good, "reserved"});
  cases.push_back({"reserved window bits", win([](WindowFields& w) { w.indicator |= 0x08; }), "reserved"});
  cases.push_back({"source and target", win([](WindowFields& w) { w.indicator = 0x03; }), "both"});
  cases.push_back({"compressed section", win([](WindowFields& w) { w.deltaIndicator = 0x02; }), "compressed"});
  cases.push_back({"reserved delta bits", win([](WindowFields& w) { w.deltaIndicator = 0x10; }), "reserved"});
  cases.push_back({"segment past dictionary", win([](WindowFields& w) { w.segPos = 1; }), "dictionary"});
  // UINT64_MAX + 2 wraps round to 1, so a check that simply added size and position would let this
  // segment through.
  cases.push_back({"huge segment", win([](WindowFields& w) { w.segSize = UINT64_MAX; w.segPos = 2; }), "dictionary"});
  cases.push_back({"target segment before any target", win([](WindowFields& w) { w.indicator = 0x02; }), "decoded target"});
  cases.push_back({"window over limit", win([](WindowFields& w) { w.targetLen = kDefaultMaxWindowSize + 1; }), "limit"});
  cases.push_back({"length lies short", win([](WindowFields& w) { w.encLenAdjust = -1; }), "length"});
  cases.push_back({"length lies long", win([](WindowFields& w) { w.encLenAdjust = 1; }), "length"});
  // The last opcode's COPY ends exactly at 57, so its one-byte ADD is what overruns.
  cases.push_back({"target too short", win([](WindowFields& w) { w.targetLen = 57; }), "past the target"});
  cases.push_back({"target too long", win([](WindowFields& w) { w.targetLen = 59; }), "fill"});
  // In here mode a distance of 0 names the byte about to be written, address 30, which does not
  // exist yet.
  cases.push_back({"address at here", win([](WindowFields& w) { w.addr[1] = 0; }), "address"});
  // The first COPY runs when only the 26 segment bytes exist, so address 40 lies ahead of it.
  cases.push_back({"address past here", win([](WindowFields& w) { w.addr[0] = 40; }), "address"});
  cases.push_back({"address section short", win([](WindowFields& w) { w.addr.pop_back(); }), "address"});
  cases.push_back({"unused address", win([](WindowFields& w) { w.addr.push_back(0); }), "unused"});
  cases.push_back({"data short", win([](WindowFields& w) { w.data = "XY"; }), "data section"});
  cases.push_back({"unused data", win([](WindowFields& w) { w.data += "#"; }), "unused"});
  // ADD takes its size from the next varint, but 0x81 promises another byte and the section ends
  // there.
  cases.push_back({"size varint cut", win([](WindowFields& w) { w.inst = std::string(1, char(1)) + char(0x81); }),
                   "size"});
  // The value is only 1, but it is spread over 11 bytes. The ten-byte padding used for addresses
  // in an earlier test is accepted.
  cases.push_back({"overlong varint",
                   win([](WindowFields& w) { w.inst = std::string(1, char(1)) + std::string(10, char(0x80)) + '\1'; }),
                   "size"});
  cases.push_back({"bad checksum", win([](WindowFields& w) { w.adler = AdlerOf(kEveryInstructionTarget) ^ 1; }),
                   "checksum"});
  // The extra byte looks like the start of another window header, so the fault shows only once the
  // input ends.
  cases.push_back({"trailing garbage", FileHeader() + good + "\x01", "truncated"});
  return cases;
}

TEST(DecoderTest, RefusesMalformedDeltas) {
  for (const BadCase& c : BadCases()) {
    std::string out, error;
    EXPECT_FALSE(Decoder::DecodeAll(Bytes(kDict), kDict.size(), Bytes(c.delta), c.delta.size(), out, &error))
        << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(DecoderTest, LimitsCountAcrossWindowsAndRefuseBeforeTheBodyArrives) {
  std::string delta = FileHeader() + Window(EveryInstructionWindow()) + Window(EveryInstructionWindow());
  std::string out, error;
  // The first window just meets the 58-byte window limit; the second would bring the total to 116,
  // over 100.
  Decoder::Limits tight{58, 100};
  EXPECT_FALSE(Decoder::DecodeAll(Bytes(kDict), kDict.size(), Bytes(delta), delta.size(), out, &error, tight));
  EXPECT_NE(error.find("limit"), std::string::npos) << error;
  EXPECT_EQ(out, kEveryInstructionTarget);  // the first window was whole and delivered

  // A window that claims a huge encoding is refused from its header alone.
  std::string claim = FileHeader() + std::string("\x00\x8F\xFF\xFF\xFF\x7F\x01", 7);
  Decoder d;
  d.Start(nullptr, 0, nullptr);
  // The varint 8F FF FF FF 7F is 4294967295, the claimed encoding length, followed by a target
  // length of 1. Feed itself must refuse, with only these bytes present.
  EXPECT_FALSE(d.Feed(Bytes(claim), claim.size()));
  EXPECT_NE(d.Error().find("bounds"), std::string::npos) << d.Error();
}

TEST(DecoderTest, SinkRefusalAndMisuseAreErrors) {
  std::string delta = FileHeader() + Window(EveryInstructionWindow());
  Decoder d;
  EXPECT_FALSE(d.Feed(Bytes(delta), delta.size()));  // not started
  d.Start(Bytes(kDict), kDict.size(), [](const uint8_t*, size_t) { return false; });
  EXPECT_FALSE(d.Feed(Bytes(delta), delta.size()));
  EXPECT_NE(d.Error().find("written"), std::string::npos);
  // The failure sticks: Finish cannot turn a refused write into success.
  EXPECT_FALSE(d.Finish());

  Collect c;
  // The same decoder is used again, which shows that Start clears the earlier failure.
  d.Start(Bytes(kDict), kDict.size(), c.sink());
  ASSERT_TRUE(d.Feed(Bytes(delta), delta.size()));
  ASSERT_TRUE(d.Finish());
  // Finish closes the decode, so even one more byte is refused until the next Start.
  EXPECT_FALSE(d.Feed(Bytes(delta), 1));
}

}  // namespace
}  // namespace vcdiff
