// Streaming VCDIFF (RFC 3284) decoder.
//
// Start with the dictionary (the source the delta refers to), feed the delta in
// pieces of any size, then Finish. Each target window goes to the sink as soon as
// it is complete. Every size, address and count read from the delta is checked
// against the window and dictionary before use, and a target larger than the
// limits is refused before anything is allocated for it.
//
// Accepted beyond the standard, where it cannot be mistaken for anything else:
// - xdelta3's application header (Hdr_Indicator 0x04), skipped;
// - xdelta3's Adler-32 window checksum (Win_Indicator 0x04), verified.
// Refused with an error: secondary compressors, application-defined code tables,
// and open-vcdiff's version 'S' extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vcdiff/ByteBuffer.h"
#include "vcdiff/Format.h"
#include "vcdiff/Varint.h"

namespace vcdiff {

// Anything larger is refused before it is allocated.
struct DecoderLimits {
  uint64_t maxTargetWindowSize = kDefaultMaxWindowSize;
  uint64_t maxTargetFileSize = kDefaultMaxWindowSize;
};

class Decoder {
 public:
  using Limits = DecoderLimits;

  Decoder();
  explicit Decoder(Limits limits);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The dictionary must stay valid until Finish. Resets any earlier decode.
  void Start(const uint8_t* dictionary, size_t size, Sink sink);
  // False on the first error; the decoder then refuses everything until Start.
  bool Feed(const uint8_t* data, size_t size);
  // True when the delta ended at a window boundary after a complete header.
  bool Finish();

  const std::string& Error() const { return error_; }
  uint64_t TargetSize() const { return targetSize_; }

  // Convenience: the whole delta at once, the target appended to out.
  static bool DecodeAll(const uint8_t* dictionary, size_t dictSize, const uint8_t* delta, size_t deltaSize,
                        std::string& out, std::string* error = nullptr, Limits limits = {});

 private:
  struct Window;
  enum class State { FileHeader, SkipAppHeader, WindowHeader, Failed, Finished };

  ParseResult ParseFileHeader(const uint8_t* p, size_t n, size_t& used);
  ParseResult ParseWindowHeader(const uint8_t* p, size_t n, Window& w);
  ParseResult Step(const uint8_t* p, size_t n, size_t& used, uint64_t& need);
  bool DecodeWindow(const Window& w, const uint8_t* body);
  const uint8_t* TargetSegment(uint64_t pos, uint64_t size);
  bool Fail(std::string message);
  ParseResult BadInput(std::string message);

  Limits limits_;
  const uint8_t* dict_ = nullptr;
  size_t dictSize_ = 0;
  Sink sink_;
  State state_ = State::Failed;
  uint64_t skip_ = 0;
  std::vector<uint8_t> pending_;
  // Every window decoded so far: VCD_TARGET windows may copy from any of it.
  struct Piece {
    uint64_t start;
    ByteBuffer bytes;
  };
  std::vector<Piece> history_;
  ByteBuffer joined_;  // a target segment that spans several pieces
  uint64_t targetSize_ = 0;
  std::string error_;
};

}  // namespace vcdiff
