#include "vcdiff/Encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vcdiff/Adler32.h"
#include "vcdiff/CodeTable.h"
#include "vcdiff/Varint.h"

namespace vcdiff {

namespace {

// The dictionary is indexed by a hash of kDictBlock bytes at every dictStep-th
// position: any match of kDictBlock + step - 1 bytes is found, shorter ones by luck.
// Fewer bytes find more in binaries but fill the buckets of text with chance hits.
constexpr size_t kDictBlock = 12;
constexpr size_t kMinDictStep = 2;
// The dictionary index holds at most this many entries of 4 bytes, and as many
// buckets: 256 MiB from a 64 MiB dictionary on, every 16th position of a 512 MiB one.
constexpr uint64_t kMaxDictEntries = uint64_t{1} << 25;
// The window's own bytes are indexed at every position no copy covers, by a hash
// of fewer bytes: table rows and strings repeat in short pieces, and their
// addresses are cheap.
constexpr size_t kTargetBlock = 4;
constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMix2 = 0xD6E8FEB86659FD93ULL;
// Literal bytes look their buckets up this far ahead: the tables are far larger than the caches.
constexpr size_t kPrefetch = 8;
constexpr size_t kMinRun = 8;
// A match that continues the previous copy has a cheap near-cache address, so
// even a short one beats literal bytes.
constexpr size_t kMinContinuation = 4;
// A copy must be this much longer than its address to be worth its instruction
// and the ADD it may split.
constexpr ptrdiff_t kMinGain = 3;
// Candidates tried per bucket: repeated blocks (text, tables) share buckets.
constexpr int kMaxDictChain = 16;
constexpr int kMaxTargetChain = 8;
// Matches shorter than this make the encoder look a few bytes further.
constexpr size_t kLazyLimit = 48;
constexpr size_t kMinLazySteps = 2;
constexpr size_t kMaxLazySteps = 15;
constexpr int kMinTableBits = 8;
constexpr int kMaxTableBits = 25;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Bucket from the top bits, the entry's tag from the bits below them.
inline uint64_t DictKey(const uint8_t* p) { return ((Load64(p) * kMix) ^ Load64(p + kDictBlock - 8)) * kMix2; }
inline uint64_t TargetKey(const uint8_t* p) { return uint64_t{Load32(p)} * kMix; }

// Length of the common prefix of a and b, at most max.
inline size_t MatchForward(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  while (n + 8 <= max) {
    uint64_t x = Load64(a + n) ^ Load64(b + n);
    if (x) {
      if constexpr (std::endian::native == std::endian::little) return n + (std::countr_zero(x) >> 3);
      else return n + (std::countl_zero(x) >> 3);
    }
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// Length of the common suffix of the bytes before a and b, at most max.
inline size_t MatchBackward(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  while (n < max && a[-1 - static_cast<ptrdiff_t>(n)] == b[-1 - static_cast<ptrdiff_t>(n)]) ++n;
  return n;
}

int TableBits(uint64_t entries) {
  int bits = kMinTableBits;
  while (bits < kMaxTableBits && (uint64_t{1} << bits) < entries) ++bits;
  return bits;
}

}  // namespace

void Encoder::Layout::Set(int bits, uint64_t maxIndex) {
  bucketBits = bits;
  const int indexBits = std::bit_width(maxIndex);
  indexMask = indexBits >= 32 ? ~uint32_t{0} : (uint32_t{1} << indexBits) - 1;
  moreBit = indexBits >= 32 ? 0 : uint32_t{1} << indexBits;
  tagMask = indexBits >= 31 ? 0 : ~uint32_t{0} << (indexBits + 1);
}

Encoder::Encoder() : Encoder(Options{}) {}
Encoder::Encoder(Options options) : options_(options) {}

bool Encoder::Fail(std::string message) {
  error_ = std::move(message);
  started_ = false;
  return false;
}

bool Encoder::Emit(const std::string& bytes) {
  if (bytes.empty() || sink_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return true;
  return Fail("the delta could not be written");
}

bool Encoder::Start(const uint8_t* dictionary, size_t size, Sink sink) {
  error_.clear();
  started_ = false;
  wroteWindow_ = false;
  buffer_.clear();
  if (!sink) return Fail("no output");
  if (options_.windowSize == 0 || options_.windowSize > (uint64_t{1} << 31)) return Fail("bad window size");
  if (size >= UINT32_MAX) return Fail("dictionary too large");
  dict_ = size ? dictionary : nullptr;
  dictSize_ = dict_ ? size : 0;
  sink_ = std::move(sink);

  hasDictIndex_ = false;
  if (dictSize_ >= kDictBlock) {
    dictStep_ = kMinDictStep;
    while ((dictSize_ - kDictBlock) / dictStep_ + 1 > kMaxDictEntries) dictStep_ *= 2;
    const uint64_t entries = (dictSize_ - kDictBlock) / dictStep_ + 1;
    dictLayout_.Set(TableBits(entries), entries);
    // Each bucket heads a chain of the positions that hashed to it, latest first.
    if (!dictTable_.Allocate((size_t{1} << dictLayout_.bucketBits) * sizeof(uint32_t), true) ||
        !dictChain_.Allocate(static_cast<size_t>(entries) * sizeof(uint32_t)))
      return Fail("out of memory for the dictionary index");
    uint32_t* table = reinterpret_cast<uint32_t*>(dictTable_.data());
    uint32_t* chain = reinterpret_cast<uint32_t*>(dictChain_.data());
    // Buckets are computed a few entries ahead and prefetched: the table is far
    // larger than the caches and this loop is otherwise all misses.
    constexpr uint64_t kAhead = 16;
    uint64_t keys[kAhead];
    const Layout& layout = dictLayout_;
    for (uint64_t i = 0; i < entries + kAhead; ++i) {
      if (i >= kAhead) {
        uint64_t j = i - kAhead;
        uint64_t key = keys[j % kAhead];
        uint32_t& head = table[layout.Bucket(key)];
        chain[j] = head;
        head = layout.Entry(key, j, head);
      }
      if (i < entries) {
        uint64_t key = DictKey(dict_ + i * dictStep_);
        __builtin_prefetch(&table[layout.Bucket(key)], 1);
        keys[i % kAhead] = key;
      }
    }
    hasDictIndex_ = true;
  }
  started_ = true;
  header_.assign(reinterpret_cast<const char*>(kMagic), 3);
  header_.push_back(static_cast<char>(kVersion));
  header_.push_back(0);  // Hdr_Indicator: nothing follows
  return Emit(header_);
}

bool Encoder::Feed(const uint8_t* data, size_t size) {
  if (!started_) return error_.empty() ? Fail("encoder not started") : false;
  const size_t window = static_cast<size_t>(options_.windowSize);
  while (size > 0) {
    if (buffer_.empty() && size >= window) {
      if (!EncodeWindow(data, window)) return false;
      data += window;
      size -= window;
      continue;
    }
    size_t take = std::min(size, window - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    size -= take;
    if (buffer_.size() == window) {
      if (!EncodeWindow(buffer_.data(), buffer_.size())) return false;
      buffer_.clear();
    }
  }
  return true;
}

bool Encoder::Finish() {
  if (!started_) return error_.empty() ? Fail("encoder not started") : false;
  // An empty target still gets one (empty) window, as other encoders write it.
  if (!buffer_.empty() || !wroteWindow_) {
    if (!EncodeWindow(buffer_.data(), buffer_.size())) return false;
    buffer_.clear();
  }
  started_ = false;
  return true;
}

void Encoder::EmitAdd(const uint8_t* p, size_t n) {
  data_.append(reinterpret_cast<const char*>(p), n);
  if (n == 1 && last_ == Last::Copy4) {
    inst_.back() = static_cast<char>(CodeTable::CopyAddOpcode(4, lastMode_, 1));
    last_ = Last::None;
    return;
  }
  bool implicit = false;
  inst_.push_back(static_cast<char>(CodeTable::SingleOpcode(InstType::Add, static_cast<uint32_t>(n), 0, implicit)));
  if (!implicit) AppendVarint(inst_, n);
  last_ = n <= 4 ? Last::SmallAdd : Last::None;
  lastSize_ = static_cast<uint32_t>(n);
}

void Encoder::EmitRun(uint8_t byte, size_t n) {
  data_.push_back(static_cast<char>(byte));
  inst_.push_back(0);
  AppendVarint(inst_, n);
  last_ = Last::None;
}

void Encoder::EmitLiteral(const uint8_t* p, size_t n) {
  if (n) EmitAdd(p, n);
}

int Encoder::EncodeAddress(uint64_t address, uint64_t here) {
  size_t sameIndex = static_cast<size_t>(address % AddressCache::kSameSize);
  if (cache_.Same(static_cast<int>(sameIndex)) == address) {
    addr_.push_back(static_cast<char>(sameIndex & 0xFF));
    cache_.Update(address);
    return AddressCache::kFirstSame + static_cast<int>(sameIndex >> 8);
  }
  int mode = AddressCache::kSelf;
  uint64_t value = address;
  size_t best = VarintSize(address);
  if (VarintSize(here - address) < best) {
    mode = AddressCache::kHere;
    value = here - address;
    best = VarintSize(value);
  }
  for (int i = 0; i < CodeTable::kNearSlots; ++i) {
    uint64_t n = cache_.Near(i);
    if (address >= n && VarintSize(address - n) < best) {
      mode = AddressCache::kFirstNear + i;
      value = address - n;
      best = VarintSize(value);
    }
  }
  AppendVarint(addr_, value);
  cache_.Update(address);
  return mode;
}

void Encoder::EmitCopy(uint64_t address, uint64_t here, size_t n) {
  int mode = EncodeAddress(address, here);
  if (last_ == Last::SmallAdd) {
    int op = CodeTable::AddCopyOpcode(lastSize_, static_cast<uint32_t>(n), mode);
    if (op >= 0) {
      inst_.back() = static_cast<char>(op);
      last_ = Last::None;
      return;
    }
  }
  bool implicit = false;
  inst_.push_back(static_cast<char>(CodeTable::SingleOpcode(InstType::Copy, static_cast<uint32_t>(n), mode, implicit)));
  if (!implicit) AppendVarint(inst_, n);
  last_ = n == 4 ? Last::Copy4 : Last::None;
  lastMode_ = mode;
}

size_t Encoder::AddressCost(uint64_t address, uint64_t here) const {
  if (cache_.Same(static_cast<int>(address % AddressCache::kSameSize)) == address) return 1;
  size_t best = std::min(VarintSize(address), VarintSize(here - address));
  for (int i = 0; i < CodeTable::kNearSlots; ++i) {
    uint64_t n = cache_.Near(i);
    if (address >= n) best = std::min(best, VarintSize(address - n));
  }
  return best;
}

bool Encoder::EncodeWindow(const uint8_t* t, size_t size) {
  data_.clear();
  inst_.clear();
  addr_.clear();
  cache_.Reset();
  last_ = Last::None;

  const uint8_t* dict = dict_;
  const uint64_t n = dictSize_;
  Layout tl;
  if (size >= kTargetBlock) {
    tl.Set(TableBits(size), size);
    size_t bytes = (size_t{1} << tl.bucketBits) * sizeof(uint32_t);
    if (targetTable_.size() < bytes && !targetTable_.Allocate(bytes)) return Fail("out of memory for the window index");
    if (targetChain_.size() < size * sizeof(uint32_t) && !targetChain_.Allocate(size * sizeof(uint32_t)))
      return Fail("out of memory for the window index");
    std::memset(targetTable_.data(), 0, bytes);
  }
  // Chain links are written as positions are indexed and read only through them.
  uint32_t* targetTable = reinterpret_cast<uint32_t*>(targetTable_.data());
  uint32_t* targetChain = reinterpret_cast<uint32_t*>(targetChain_.data());
  const uint32_t* dictTable = reinterpret_cast<const uint32_t*>(dictTable_.data());
  const uint32_t* dictChain = reinterpret_cast<const uint32_t*>(dictChain_.data());
  const Layout& dl = dictLayout_;

  size_t p = 0;
  size_t lit = 0;
  // Where the last copy ended: its address just past the end, and the target position.
  uint64_t lastEnd = UINT64_MAX;
  size_t lastTarget = 0;

  struct Match {
    size_t start = 0;
    size_t len = 0;
    uint64_t addr = 0;
    ptrdiff_t gain = 0;  // length less the address bytes
  };
  // The match covering position q that saves most, found through the continuation
  // of the last copy, the dictionary index or the window's own earlier bytes.
  auto find = [&](size_t q) {
    Match m;
    auto consider = [&](size_t back, size_t fwd, uint64_t addr) {
      size_t len = back + fwd;
      ptrdiff_t gain = static_cast<ptrdiff_t>(len) - static_cast<ptrdiff_t>(AddressCost(addr - back, n + q - back));
      if (gain < kMinGain || gain < m.gain || (gain == m.gain && len <= m.len)) return;
      m = Match{q - back, len, addr - back, gain};
    };
    if (lastEnd != UINT64_MAX) {
      uint64_t a = lastEnd + (q - lastTarget);
      size_t len = 0;
      if (a < n) len = MatchForward(dict + a, t + q, std::min<uint64_t>(n - a, size - q));
      else if (a - n < q) len = MatchForward(t + (a - n), t + q, size - q);
      if (len >= kMinContinuation) consider(0, len, a);
    }
    if (hasDictIndex_ && q + kDictBlock <= size) {
      const uint64_t key = DictKey(t + q);
      const uint32_t tag = dl.Tag(key);
      uint32_t e = dictTable[dl.Bucket(key)];
      for (int k = 0; e && k < kMaxDictChain; ++k) {
        size_t index = dl.Index(e);
        if (dl.Matches(e, tag)) {
          size_t c = index * dictStep_;
          size_t fwd = MatchForward(dict + c, t + q, std::min<uint64_t>(n - c, size - q));
          if (fwd >= kDictBlock) consider(MatchBackward(dict + c, t + q, std::min(c, q - lit)), fwd, c);
        }
        if (!dl.More(e)) break;
        e = dictChain[index];
      }
    }
    if (q + kTargetBlock <= size) {
      const uint64_t key = TargetKey(t + q);
      const uint32_t tag = tl.Tag(key);
      uint32_t e = targetTable[tl.Bucket(key)];
      for (int k = 0; e && k < kMaxTargetChain; ++k) {
        size_t r = tl.Index(e);
        if (tl.Matches(e, tag)) {
          size_t fwd = MatchForward(t + r, t + q, size - q);
          if (fwd >= kTargetBlock) consider(MatchBackward(t + r, t + q, std::min(r, q - lit)), fwd, n + r);
        }
        if (!tl.More(e)) break;
        e = targetChain[r];
      }
    }
    return m;
  };
  auto copy = [&](const Match& m) {
    EmitLiteral(t + lit, m.start - lit);
    EmitCopy(m.addr, n + m.start, m.len);
    lit = m.start + m.len;
    lastEnd = m.addr + m.len;
    lastTarget = lit;
  };
  const size_t lazySteps = std::clamp<size_t>(dictStep_ - 1, kMinLazySteps, kMaxLazySteps);

  while (p + kTargetBlock <= size) {
    Match m = find(p);
    size_t run = 0;
    if (p + kMinRun <= size && Load64(t + p) == t[p] * 0x0101010101010101ULL) {
      run = kMinRun;
      while (p + run < size && t[p + run] == t[p]) ++run;
    }
    if (run && (!m.len || p + run >= m.start + m.len)) {
      EmitLiteral(t + lit, p - lit);
      EmitRun(t[p], run);
      p += run;
      lit = p;
      continue;
    }
    if (m.len) {
      // A short match may be a chance hit on repeated content while the real one
      // starts at a dictionary position the index skipped: look a few bytes on.
      if (m.len < kLazyLimit) {
        Match better;
        for (size_t q = p + 1; q <= p + lazySteps && q + kTargetBlock <= size; ++q) {
          Match o = find(q);
          if (o.len && o.start + o.len > std::max(m.start + m.len, better.start + better.len)) better = o;
        }
        if (better.len && better.start <= m.start) {
          m = better;
        } else if (better.len && better.start + better.len > m.start + m.len + 3) {
          // Keep the part of m before the better match, when it is worth a copy.
          size_t head = std::min(better.start, m.start + m.len) - m.start;
          if (head >= 4) copy(Match{m.start, head, m.addr, 0});
          m = better;
        }
      }
      copy(m);
      p = lit;
      continue;
    }
    if (p + kPrefetch + kDictBlock <= size) {
      if (hasDictIndex_) __builtin_prefetch(&dictTable[dl.Bucket(DictKey(t + p + kPrefetch))]);
      __builtin_prefetch(&targetTable[tl.Bucket(TargetKey(t + p + kPrefetch))]);
    }
    const uint64_t key = TargetKey(t + p);
    uint32_t& head = targetTable[tl.Bucket(key)];
    targetChain[p] = head;
    head = tl.Entry(key, p, head);
    ++p;
  }
  EmitLiteral(t + lit, size - lit);

  header_.clear();
  header_.push_back(static_cast<char>((n ? kWinSource : 0) | (options_.checksum ? kWinAdler32 : 0)));
  if (n) {
    AppendVarint(header_, n);
    AppendVarint(header_, 0);
  }
  std::string lengths;
  AppendVarint(lengths, size);
  lengths.push_back(0);  // Delta_Indicator: no section compressed
  AppendVarint(lengths, data_.size());
  AppendVarint(lengths, inst_.size());
  AppendVarint(lengths, addr_.size());
  if (options_.checksum) {
    uint32_t adler = Adler32(1, t, size);
    for (int shift = 24; shift >= 0; shift -= 8) lengths.push_back(static_cast<char>((adler >> shift) & 0xFF));
  }
  AppendVarint(header_, lengths.size() + data_.size() + inst_.size() + addr_.size());
  header_ += lengths;
  wroteWindow_ = true;
  return Emit(header_) && Emit(data_) && Emit(inst_) && Emit(addr_);
}

bool Encoder::EncodeAll(const uint8_t* dictionary, size_t dictSize, const uint8_t* target, size_t targetSize,
                        std::string& out, Options options) {
  Encoder e(options);
  auto sink = [&out](const uint8_t* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  };
  return e.Start(dictionary, dictSize, sink) && e.Feed(target, targetSize) && e.Finish();
}

}  // namespace vcdiff
