/*
 * Decodes a VCDIFF delta that arrives in pieces of any size and passes each finished target window
 * to a sink. Feed drives the state from file header to windows and holds back incomplete input;
 * Step parses one unit and DecodeWindow rebuilds and checks it before the sink sees it. Earlier
 * output may be needed as a copy source, so the decoder keeps either the small delta bodies or,
 * once that no longer pays, the target itself. Start must come first, and Finish tells a complete
 * delta from a truncated one.
 */
#include "vcdiff/Decoder.h"

#include <algorithm>
#include <cstring>

#include "vcdiff/AddressCache.h"
#include "vcdiff/Adler32.h"
#include "vcdiff/CodeTable.h"

namespace vcdiff {

namespace {

// A complete file or window header always fits in this many bytes.
constexpr size_t kMaxHeaderBytes = 96;

// No encoder spends more than this on a window: every target byte costs at most an
// ADD byte and a share of an instruction and address. The bound keeps a hostile
// length from making us buffer without end.
uint64_t MaxEncodingSize(uint64_t targetLen) { return 4 * targetLen + 4096; }

}  // namespace

Decoder::Decoder() : Decoder(Limits{}) {}
Decoder::Decoder(Limits limits) : limits_(limits) { error_ = "decoder not started"; }
Decoder::~Decoder() = default;

void Decoder::Start(const uint8_t* dictionary, size_t size, Sink sink) {
  // The dictionary is borrowed, not copied: it must stay readable while windows are being fed, as
  // source copies and later rebuilds read from it.
  dict_ = dictionary;
  dictSize_ = dictionary ? size : 0;
  sink_ = std::move(sink);
  state_ = State::FileHeader;
  skip_ = 0;
  pending_.clear();
  records_.clear();
  recordBytes_ = 0;
  window_.Allocate(0);
  keepTarget_ = false;
  history_.clear();
  joined_.Allocate(0);
  targetSize_ = 0;
  error_.clear();
}

ParseResult Decoder::BadInput(std::string message) {
  Fail(std::move(message));
  return ParseResult::Bad;
}

bool Decoder::Fail(std::string message) {
  // pending_ is kept until Start: the window being decoded may still point into it.
  if (state_ != State::Failed) error_ = std::move(message);
  state_ = State::Failed;
  return false;
}

ParseResult Decoder::ParseFileHeader(const uint8_t* p, size_t n, size_t& used) {
  const uint8_t* q = p;
  const uint8_t* end = p + n;
  // Comparing byte by byte rejects a wrong file at its first differing byte, even when fewer bytes
  // than the full magic have arrived.
  for (uint8_t m : kMagic) {
    if (q == end) return ParseResult::NeedMore;
    if (*q++ != m) return BadInput("not a VCDIFF delta (bad magic)");
  }
  if (q == end) return ParseResult::NeedMore;
  // Version 'S' marks open-vcdiff's own extensions (interleaved sections, varint checksums).
  if (*q != kVersion) return BadInput(*q == 'S' ? "VCDIFF format extensions (version 'S') are not supported"
                                                : "unsupported VCDIFF version");
  ++q;
  if (q == end) return ParseResult::NeedMore;
  uint8_t indicator = *q++;
  if (indicator & kHdrDecompress) return BadInput("secondary compression is not supported");
  if (indicator & kHdrCodeTable) return BadInput("application-defined code tables are not supported");
  if (indicator & ~(kHdrDecompress | kHdrCodeTable | kHdrAppHeader))
    return BadInput("reserved header indicator bits set");
  uint64_t appLen = 0;
  if (indicator & kHdrAppHeader) {
    ParseResult r = ReadVarint(q, end, appLen);
    if (r == ParseResult::Bad) return BadInput("bad application header length");
    if (r == ParseResult::NeedMore) return r;
  }
  used = static_cast<size_t>(q - p);
  // The application header is only counted off by Feed, never buffered, so its length is not bound
  // by kMaxHeaderBytes.
  skip_ = appLen;
  state_ = appLen ? State::SkipAppHeader : State::WindowHeader;
  return ParseResult::Ok;
}

// Works on local pointers and fills w afresh, so after NeedMore the caller can parse again from
// the first byte with more input.
ParseResult Decoder::ParseWindowHeader(const uint8_t* p, size_t n, Window& w) {
  const uint8_t* q = p;
  const uint8_t* end = p + n;
  auto field = [&](uint64_t& v, const char* what) {
    ParseResult r = ReadVarint(q, end, v);
    if (r == ParseResult::Bad) Fail(std::string("bad ") + what);
    return r;
  };
#define VCD_FIELD(v, what)                             \
  do {                                                 \
    ParseResult r_ = field(v, what);                   \
    if (r_ != ParseResult::Ok) return r_;              \
  } while (0)

  if (q == end) return ParseResult::NeedMore;
  w.indicator = *q++;
  if (w.indicator & ~(kWinSource | kWinTarget | kWinAdler32))
    return BadInput("reserved window indicator bits set");
  if ((w.indicator & kWinSource) && (w.indicator & kWinTarget))
    return BadInput("window has both VCD_SOURCE and VCD_TARGET");
  if (w.indicator & (kWinSource | kWinTarget)) {
    VCD_FIELD(w.segSize, "source segment size");
    VCD_FIELD(w.segPos, "source segment position");
    uint64_t limit = (w.indicator & kWinSource) ? dictSize_ : targetSize_;
    // Testing segSize first keeps the subtraction from wrapping. With a limit of 100 and a segment
    // of 40, position 60 is accepted and 61 is refused.
    if (w.segSize > limit || w.segPos > limit - w.segSize)
      return BadInput((w.indicator & kWinSource) ? "source segment outside the dictionary"
                                                 : "target segment outside the decoded target");
  }
  uint64_t encLen = 0;
  VCD_FIELD(encLen, "delta encoding length");
  const uint8_t* encStart = q;
  VCD_FIELD(w.targetLen, "target window length");
  if (w.targetLen > limits_.maxTargetWindowSize) return BadInput("target window larger than the limit");
  // Each accepted window passes this test, so targetSize_ stays within the file limit and the
  // subtraction cannot wrap.
  if (w.targetLen > limits_.maxTargetFileSize - targetSize_)
    return BadInput("target larger than the limit");
  // Checked before the window is buffered, since encLen decides how many bytes Feed collects.
  if (encLen > MaxEncodingSize(w.targetLen)) return BadInput("delta encoding length out of bounds");
  if (q == end) return ParseResult::NeedMore;
  uint8_t deltaIndicator = *q++;
  if (deltaIndicator & (kDeltaDataComp | kDeltaInstComp | kDeltaAddrComp))
    return BadInput("compressed sections without a secondary compressor");
  if (deltaIndicator) return BadInput("reserved delta indicator bits set");
  VCD_FIELD(w.dataLen, "data section length");
  VCD_FIELD(w.instLen, "instruction section length");
  VCD_FIELD(w.addrLen, "address section length");
#undef VCD_FIELD
  if (w.indicator & kWinAdler32) {
    if (end - q < 4) return ParseResult::NeedMore;
    w.checksum = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
    q += 4;
  }
  // The encoding length counts from the target length field on, checksum included. With one byte
  // for each of the five fields and 4 for the checksum, fields is 9; sections of 10, 3 and 2 bytes
  // then need an encLen of 24.
  uint64_t fields = static_cast<uint64_t>(q - encStart);
  // The three lengths are each below encLen, so the sum cannot wrap.
  if (w.dataLen > encLen || w.instLen > encLen || w.addrLen > encLen ||
      fields + w.dataLen + w.instLen + w.addrLen != encLen)
    return BadInput("section lengths do not match the delta encoding length");
  w.headerLen = static_cast<size_t>(q - p);
  // Covers the whole window: the bytes before encStart are not part of encLen and are added here.
  w.totalLen = static_cast<uint64_t>(encStart - p) + encLen;
  return ParseResult::Ok;
}

ParseResult Decoder::Step(const uint8_t* p, size_t n, size_t& used, uint64_t& need) {
  need = 0;
  if (state_ == State::FileHeader) return ParseFileHeader(p, n, used);
  Window w;
  ParseResult r = ParseWindowHeader(p, n, w);
  if (r != ParseResult::Ok) return r;
  // The header is complete but the sections are not. Reporting the full length lets Feed collect
  // the rest without parsing again for every small top-up.
  if (n < w.totalLen) {
    need = w.totalLen;
    return ParseResult::NeedMore;
  }
  if (!DecodeWindow(w, p + w.headerLen)) return ParseResult::Bad;
  used = static_cast<size_t>(w.totalLen);
  return ParseResult::Ok;
}

bool Decoder::Feed(const uint8_t* data, size_t size) {
  if (state_ == State::Failed) return false;
  if (state_ == State::Finished) return Fail("data after the end of the delta");
  // Zero means the length of the current unit is not known yet, so up to kMaxHeaderBytes are added
  // at a time. It starts at zero on each call, and the first Step on the held bytes finds it
  // again.
  uint64_t need = 0;
  while (size > 0) {
    if (state_ == State::SkipAppHeader) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, size));
      data += k;
      size -= k;
      skip_ -= k;
      if (skip_ == 0) state_ = State::WindowHeader;
      continue;
    }
    size_t used = 0;
    // With nothing held back, units are decoded straight from the caller's buffer without a copy.
    if (pending_.empty()) {
      ParseResult r = Step(data, size, used, need);
      if (r == ParseResult::Bad) return false;
      if (r == ParseResult::Ok) {
        data += used;
        size -= used;
        continue;
      }
      // The rest is one incomplete unit. It must be copied, as the caller's buffer need not
      // outlive this call.
      pending_.assign(data, data + size);
      return true;
    }
    // Top up the partial header or window held back from earlier pieces.
    size_t take = need ? static_cast<size_t>(std::min<uint64_t>(need - pending_.size(), size))
                       : std::min(size, kMaxHeaderBytes);
    pending_.insert(pending_.end(), data, data + take);
    data += take;
    size -= take;
    ParseResult r = Step(pending_.data(), pending_.size(), used, need);
    if (r == ParseResult::Bad) return false;
    if (r == ParseResult::Ok) {
      // The bytes held before were too few for a full unit, so the excess comes wholly from this
      // piece and data can step back over it. With 10 bytes held, 96 added and a 50-byte window,
      // 56 go back.
      size_t excess = pending_.size() - used;  // header bytes taken beyond the step's end
      data -= excess;
      size += excess;
      pending_.clear();
    }
  }
  return true;
}

bool Decoder::Finish() {
  switch (state_) {
    case State::Failed:
      return false;
    case State::Finished:
      return true;
    case State::WindowHeader:
      // A delta may end only between windows. Bytes still held here are the start of a window that
      // never completed.
      if (pending_.empty()) {
        state_ = State::Finished;
        return true;
      }
      return Fail("delta truncated inside a window");
    case State::FileHeader:
    case State::SkipAppHeader:
      return Fail("delta truncated inside the header");
  }
  return false;
}

// Returns a contiguous view of earlier output. It points into a history piece when one holds the
// whole range, otherwise into joined_, which the next joined request overwrites.
const uint8_t* Decoder::TargetSegment(uint64_t pos, uint64_t size) {
  if (size == 0) return nullptr;
  // Finds the first piece that starts after pos; the one before it holds pos. With starts 0, 100
  // and 250, position 120 leads to the piece at 100, offset 20.
  auto it = std::upper_bound(history_.begin(), history_.end(), pos,
                             [](uint64_t p, const Piece& piece) { return p < piece.start; });
  --it;  // pos < targetSize_, so some piece starts at or before it
  if (pos - it->start + size <= it->size) return it->bytes.data() + (pos - it->start);
  if (!joined_.Allocate(static_cast<size_t>(size))) {
    Fail("out of memory for the target segment");
    return nullptr;
  }
  // Pieces follow one another without gaps, so after the first one each copy begins at offset 0 of
  // the next.
  for (uint64_t done = 0; done < size; ++it) {
    uint64_t from = pos + done - it->start;
    uint64_t k = std::min<uint64_t>(it->size - from, size - done);
    std::memcpy(joined_.data() + done, it->bytes.data() + from, k);
    done += k;
  }
  return joined_.data();
}

// Switches from holding delta bodies to holding the target, by decoding every held window again in
// order. The switch lasts until Start.
bool Decoder::KeepTarget() {
  // No window held so far has a VCD_TARGET segment: the dictionary rebuilds each.
  uint64_t start = 0;
  for (const Record& r : records_) {
    Piece piece{start, r.w.targetLen, ByteBuffer()};
    if (!piece.bytes.Allocate(static_cast<size_t>(r.w.targetLen))) return Fail("out of memory for the target");
    if (!Rebuild(r.w, r.body.data(), piece.bytes.data())) return false;
    history_.push_back(std::move(piece));
    start += r.w.targetLen;
  }
  records_.clear();
  recordBytes_ = 0;
  window_.Allocate(0);
  keepTarget_ = true;
  return true;
}

bool Decoder::DecodeWindow(const Window& w, const uint8_t* body) {
  // Until the switch, the bodies held never exceed the target bytes they produce. A window that
  // copies from the target forces it at once, because its source must exist as bytes.
  const uint64_t bodyLen = w.dataLen + w.instLen + w.addrLen;
  // Holding the delta must cost less than holding the target it makes.
  if (!keepTarget_ && ((w.indicator & kWinTarget) || recordBytes_ + bodyLen > targetSize_ + w.targetLen) &&
      !KeepTarget())
    return false;
  ByteBuffer fresh;
  uint8_t* out = nullptr;
  if (keepTarget_) {
    if (!fresh.Allocate(static_cast<size_t>(w.targetLen))) return Fail("out of memory for the target window");
    out = fresh.data();
  } else {
    // This buffer is reused between windows and grows when needed, so it may be larger than
    // targetLen; its old contents are overwritten.
    if (window_.size() < w.targetLen && !window_.Allocate(static_cast<size_t>(w.targetLen)))
      return Fail("out of memory for the target window");
    out = window_.data();
  }
  if (!Rebuild(w, body, out)) return false;
  const uint64_t outLen = w.targetLen;
  if (keepTarget_) {
    // Moving the buffer leaves its memory in place, so out still points at the window when the
    // sink is called below.
    if (outLen) history_.push_back(Piece{targetSize_, outLen, std::move(fresh)});
  } else if (outLen) {
    // Stored after Rebuild succeeded, and as a copy, because body may lie in the caller's input or
    // in pending_.
    Record r{w, ByteBuffer()};
    if (!r.body.Allocate(static_cast<size_t>(bodyLen))) return Fail("out of memory for the delta");
    if (bodyLen) std::memcpy(r.body.data(), body, static_cast<size_t>(bodyLen));
    records_.push_back(std::move(r));
    recordBytes_ += bodyLen;
  }
  targetSize_ += outLen;
  if (sink_ && outLen && !sink_(out, outLen)) return Fail("the target could not be written");
  return true;
}

// Executes one window's instructions into out, which must hold targetLen bytes. The body is three
// sections in a row, each with its own read pointer: data, instructions, addresses.
bool Decoder::Rebuild(const Window& w, const uint8_t* body, uint8_t* out) {
  const uint8_t* data = body;
  const uint8_t* dataEnd = data + w.dataLen;
  const uint8_t* inst = dataEnd;
  const uint8_t* instEnd = inst + w.instLen;
  const uint8_t* addr = instEnd;
  const uint8_t* addrEnd = addr + w.addrLen;

  const uint8_t* src = nullptr;
  if (w.indicator & kWinSource) src = dict_ + w.segPos;
  if ((w.indicator & kWinTarget) && w.segSize) {
    src = TargetSegment(w.segPos, w.segSize);
    if (!src) return false;
  }
  const uint64_t srcLen = w.segSize;
  const uint64_t outLen = w.targetLen;
  uint64_t pos = 0;

  const CodeTable& table = CodeTable::Default();
  AddressCache cache;
  // Addresses are coded relative to earlier ones in the same window, so no cached address may
  // carry over.
  cache.Reset();

  while (inst < instEnd) {
    const CodeTable::Entry& e = table[*inst++];
    for (const CodeTable::Half* h : {&e.first, &e.second}) {
      // The unused half must be skipped first: its size of 0 would otherwise be taken as a size to
      // read from the instruction section.
      if (h->type == InstType::Noop) continue;
      uint64_t size = h->size;
      if (size == 0 && ReadVarint(inst, instEnd, size) != ParseResult::Ok) return Fail("bad instruction size");
      // pos never passes outLen, so the subtraction cannot wrap, and this one test bounds the
      // writes of all three instruction types.
      if (size > outLen - pos) return Fail("instruction runs past the target window");
      switch (h->type) {
        case InstType::Add:
          if (size > static_cast<uint64_t>(dataEnd - data)) return Fail("ADD runs past the data section");
          if (size) std::memcpy(out + pos, data, size);  // an empty window has no buffer
          data += size;
          pos += size;
          break;
        case InstType::Run:
          if (data == dataEnd) return Fail("RUN runs past the data section");
          if (size) std::memset(out + pos, *data, size);
          ++data;
          pos += size;
          break;
        case InstType::Copy: {
          // Copy addresses count through the source segment first and then the target written so
          // far; here is the end of that joined range.
          const uint64_t here = srcLen + pos;
          uint64_t a = 0;
          int mode = h->mode;
          if (mode >= AddressCache::kFirstSame) {
            if (addr == addrEnd) return Fail("address section truncated");
            // Each same mode selects a block of 256 slots, and a single address byte picks the
            // slot within it.
            a = cache.Same((mode - AddressCache::kFirstSame) * 256 + *addr++);
          } else {
            uint64_t v = 0;
            if (ReadVarint(addr, addrEnd, v) != ParseResult::Ok) return Fail("bad address");
            if (mode == AddressCache::kSelf) {
              a = v;
            } else if (mode == AddressCache::kHere) {
              if (v > here) return Fail("address before the window");
              a = here - v;
            } else {
              a = cache.Near(mode - AddressCache::kFirstNear) + v;
              // A sum smaller than one of its terms shows that the 64-bit addition wrapped.
              if (a < v) return Fail("address overflow");
            }
          }
          if (a >= here) return Fail("COPY address not before the current position");
          // Comes before the zero-size exit, so an empty copy also enters the cache and later
          // addresses keep their meaning.
          cache.Update(a);
          if (size == 0) break;
          uint64_t left = size;
          if (a < srcLen) {
            // A copy may start in the source segment and run on into the target.
            uint64_t k = std::min(left, srcLen - a);
            std::memcpy(out + pos, src + a, k);
            pos += k;
            left -= k;
            // The remainder continues at the first target byte. With a 10-byte source, a copy of 6
            // from address 8 takes 2 bytes from the source and 4 from the start of the target.
            a = srcLen;
          }
          if (left) {
            uint64_t from = a - srcLen;
            uint64_t dist = pos - from;
            uint8_t* d = out + pos;
            const uint8_t* s = out + from;
            if (dist >= left) {
              std::memcpy(d, s, left);
            } else {
              // Overlapping: the copy repeats the last dist bytes; each pass doubles
              // the periodic stretch it can copy from without overlap.
              for (uint64_t done = 0; done < left;) {
                // s stays fixed while the filled stretch behind d + done grows. With "ab" written,
                // dist 2 and 5 bytes left, the passes copy 2 and then 3 bytes, giving "ababa".
                uint64_t k = std::min(dist + done, left - done);
                std::memcpy(d + done, s, k);
                done += k;
              }
            }
            pos += left;
          }
          break;
        }
        case InstType::Noop:
          break;
      }
    }
  }
  // The loop has used up the instructions; the target must now be exactly full and the other two
  // sections exactly consumed.
  if (pos != outLen) return Fail("instructions do not fill the target window");
  if (data != dataEnd || addr != addrEnd) return Fail("unused bytes in the data or address section");
  // Adler-32 starts from 1, so an empty window has the checksum 1.
  if ((w.indicator & kWinAdler32) && Adler32(1, out, outLen) != w.checksum)
    return Fail("target window checksum mismatch");
  return true;
}

// Decodes a delta held in one buffer. The target is appended to out, which is not cleared first;
// after a failure it still holds the windows completed before it. error is written only on failure
// and may be null.
bool Decoder::DecodeAll(const uint8_t* dictionary, size_t dictSize, const uint8_t* delta, size_t deltaSize,
                        std::string& out, std::string* error, Limits limits) {
  Decoder d(limits);
  d.Start(dictionary, dictSize, [&out](const uint8_t* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  });
  bool ok = d.Feed(delta, deltaSize) && d.Finish();
  if (!ok && error) *error = d.Error();
  return ok;
}

}  // namespace vcdiff
