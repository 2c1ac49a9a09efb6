// Streaming VCDIFF (RFC 3284) decoder.
//
// Start with the dictionary (the source the delta refers to), feed the delta in
// pieces of any size, then Finish. Each target window goes to the sink as soon as
// it is complete. Every size, address and count read from the delta is checked
// against the window and dictionary before use, and a target larger than the
// limits is refused before anything is allocated for it.
//
// A large target is streamed: the decoder holds one window of it and the delta's
// windows so far, which rebuild any earlier target bytes from the dictionary if
// a VCD_TARGET window asks for them. From such a window on, or once the delta
// held would outgrow the target, it holds the decoded target instead.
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
  struct Window {
    uint8_t indicator = 0;
    uint64_t segSize = 0;
    uint64_t segPos = 0;
    uint64_t targetLen = 0;
    uint64_t dataLen = 0;
    uint64_t instLen = 0;
    uint64_t addrLen = 0;
    uint32_t checksum = 0;
    size_t headerLen = 0;  // bytes before the data section
    uint64_t totalLen = 0;
  };
  enum class State { FileHeader, SkipAppHeader, WindowHeader, Failed, Finished };

  ParseResult ParseFileHeader(const uint8_t* p, size_t n, size_t& used);
  ParseResult ParseWindowHeader(const uint8_t* p, size_t n, Window& w);
  ParseResult Step(const uint8_t* p, size_t n, size_t& used, uint64_t& need);
  bool DecodeWindow(const Window& w, const uint8_t* body);
  bool Rebuild(const Window& w, const uint8_t* body, uint8_t* out);
  bool KeepTarget();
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
  // Until keepTarget_: the windows decoded so far, as delta, each of which
  // rebuilds from the dictionary alone; one buffer serves every window.
  struct Record {
    Window w;
    ByteBuffer body;
  };
  std::vector<Record> records_;
  uint64_t recordBytes_ = 0;
  ByteBuffer window_;
  // From keepTarget_ on: every window decoded, which VCD_TARGET windows may copy from.
  struct Piece {
    uint64_t start;
    uint64_t size;
    ByteBuffer bytes;
  };
  bool keepTarget_ = false;
  std::vector<Piece> history_;
  ByteBuffer joined_;  // a target segment that spans several pieces
  uint64_t targetSize_ = 0;
  std::string error_;
};

}  // namespace vcdiff
