// VCDIFF (RFC 3284) encoder against a dictionary.
//
// Start with the dictionary, feed the target in pieces, then Finish. The target is
// cut into windows of Options::windowSize bytes; each window uses the whole
// dictionary as its VCD_SOURCE segment and may also copy from its own earlier
// bytes. The output is plain RFC 3284 by default: default code table, no
// secondary compression, no checksum, no application header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vcdiff/AddressCache.h"
#include "vcdiff/ByteBuffer.h"
#include "vcdiff/Format.h"

namespace vcdiff {

struct EncoderOptions {
  uint64_t windowSize = kDefaultEncoderWindowSize;  // target bytes per window, at most 2^31
  // Each window carries xdelta3's Adler-32 of its target bytes, which our decoder
  // and xdelta3 verify: a delta that rebuilds wrong bytes fails instead. Readers
  // that know only RFC 3284 refuse the extra window indicator bit.
  bool checksum = false;
};

class Encoder {
 public:
  using Options = EncoderOptions;

  Encoder();
  explicit Encoder(Options options);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Indexes the dictionary (which must stay valid until Finish) and writes the file header.
  bool Start(const uint8_t* dictionary, size_t size, Sink sink);
  bool Feed(const uint8_t* data, size_t size);
  bool Finish();
  const std::string& Error() const { return error_; }

  // Convenience: the whole target at once, the delta appended to out.
  static bool EncodeAll(const uint8_t* dictionary, size_t dictSize, const uint8_t* target, size_t targetSize,
                        std::string& out, Options options = {});

 private:
  enum class Last { None, SmallAdd, Copy4 };

  bool EncodeWindow(const uint8_t* target, size_t size);
  void EmitLiteral(const uint8_t* p, size_t n);
  void EmitAdd(const uint8_t* p, size_t n);
  void EmitRun(uint8_t byte, size_t n);
  void EmitCopy(uint64_t address, uint64_t here, size_t n);
  int EncodeAddress(uint64_t address, uint64_t here);
  size_t AddressCost(uint64_t address, uint64_t here) const;
  bool Emit(const std::string& bytes);
  bool Fail(std::string message);

  // How a hash index packs its 32-bit entries, from the top: a tag (more bits of
  // the hash, so most chance hits are passed over without reading their bytes), a
  // flag that the bucket's chain goes on, and the position index + 1.
  struct Layout {
    int bucketBits = 0;
    uint32_t indexMask = 0, moreBit = 0, tagMask = 0;
    void Set(int bits, uint64_t maxIndex);
    size_t Bucket(uint64_t key) const { return static_cast<size_t>(key >> (64 - bucketBits)); }
    uint32_t Tag(uint64_t key) const { return static_cast<uint32_t>((key << bucketBits) >> 32) & tagMask; }
    uint32_t Entry(uint64_t key, uint64_t index, uint32_t head) const {
      return Tag(key) | (head ? moreBit : 0) | static_cast<uint32_t>(index + 1);
    }
    bool More(uint32_t e) const { return !moreBit || (e & moreBit); }
    bool Matches(uint32_t e, uint32_t tag) const { return (e & tagMask) == tag; }
    size_t Index(uint32_t e) const { return (e & indexMask) - 1; }
  };

  Options options_;
  const uint8_t* dict_ = nullptr;
  size_t dictSize_ = 0;
  Sink sink_;
  bool started_ = false;
  bool wroteWindow_ = false;
  std::string error_;

  // Hashes at every dictStep_-th dictionary position (none when !hasDictIndex_).
  ByteBuffer dictTable_;  // bucket -> latest entry
  ByteBuffer dictChain_;  // position index -> the entry before it in its bucket
  Layout dictLayout_;
  bool hasDictIndex_ = false;
  size_t dictStep_ = 0;
  // The same for the current window's own bytes: each position scanned without a match.
  ByteBuffer targetTable_;
  ByteBuffer targetChain_;

  std::vector<uint8_t> buffer_;  // target bytes of a window not yet complete

  std::string header_, data_, inst_, addr_;
  AddressCache cache_;
  Last last_ = Last::None;
  uint32_t lastSize_ = 0;
  int lastMode_ = 0;
};

}  // namespace vcdiff
