#include "vcdiff/Encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vcdiff/CodeTable.h"
#include "vcdiff/Varint.h"

namespace vcdiff {

namespace {

// Matches are found through a hash of this many bytes, taken at every position of
// the target and at every step-th position of the dictionary: any match of
// width + step - 1 bytes is found, shorter ones by luck.
constexpr size_t kBlock = 12;
constexpr size_t kTargetStep = 4;
constexpr size_t kMinDictStep = 4;
// The dictionary index holds at most this many entries; larger dictionaries use a
// coarser step (a 512 MiB one: every 128th position, 64 MiB of index).
constexpr uint64_t kMaxDictEntries = uint64_t{1} << 22;
constexpr uint64_t kRollMul = 0x100000001B3ULL;
constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
constexpr size_t kMinRun = 8;
// A match that continues the previous copy has a cheap near-cache address, so
// even a short one beats literal bytes.
constexpr size_t kMinContinuation = 5;
// Candidates tried per dictionary bucket: repeated blocks (text, tables) share buckets.
constexpr int kMaxChain = 16;
// Matches shorter than this make the encoder look up to kMaxLazySteps bytes further.
constexpr size_t kLazyLimit = 48;
constexpr size_t kMaxLazySteps = 15;
constexpr int kMinTableBits = 8;
constexpr int kMaxTableBits = 26;

constexpr uint64_t PowRoll() {
  uint64_t r = 1;
  for (size_t i = 1; i < kBlock; ++i) r *= kRollMul;
  return r;
}
constexpr uint64_t kRollOut = PowRoll();  // weight of the byte leaving the block

struct Powers {
  uint64_t v[kBlock];
  constexpr Powers() : v() {
    uint64_t r = 1;
    for (size_t i = kBlock; i-- > 0;) {
      v[i] = r;
      r *= kRollMul;
    }
  }
};
constexpr Powers kPowers;

// The same value as rolling the bytes in one by one, without the serial dependency.
inline uint64_t HashBlock(const uint8_t* p) {
  uint64_t h = 0;
  for (size_t i = 0; i < kBlock; ++i) h += p[i] * kPowers.v[i];
  return h;
}
inline uint64_t Roll(uint64_t h, uint8_t out, uint8_t in) { return (h - out * kRollOut) * kRollMul + in; }
inline size_t Bucket(uint64_t h, int bits) { return static_cast<size_t>((h * kMix) >> (64 - bits)); }
// Other bits of the same mix, kept beside a dictionary entry so most chance hits
// are passed over without touching the dictionary.
inline uint64_t Tag(uint64_t h) { return ((h * kMix) >> 16) << 32; }
constexpr uint64_t kIndexMask = 0xFFFFFFFF;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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

int TableBits(uint64_t blocks) {
  int bits = kMinTableBits;
  while (bits < kMaxTableBits && (uint64_t{1} << bits) < blocks) ++bits;
  return bits;
}

}  // namespace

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

  dictBits_ = 0;
  if (dictSize_ >= kBlock) {
    dictStep_ = kMinDictStep;
    while ((dictSize_ - kBlock) / dictStep_ + 1 > kMaxDictEntries) dictStep_ *= 2;
    uint64_t entries = (dictSize_ - kBlock) / dictStep_ + 1;
    dictBits_ = TableBits(entries);
    // Each bucket heads a chain of the positions that hashed to it, latest first.
    if (!dictTable_.Allocate((size_t{1} << dictBits_) * sizeof(uint64_t), true) ||
        !dictChain_.Allocate(entries * sizeof(uint64_t)))
      return Fail("out of memory for the dictionary index");
    uint64_t* table = reinterpret_cast<uint64_t*>(dictTable_.data());
    uint64_t* chain = reinterpret_cast<uint64_t*>(dictChain_.data());
    // Buckets are computed a few entries ahead and prefetched: the table is far
    // larger than the caches and this loop is otherwise all misses.
    constexpr uint64_t kAhead = 16;
    size_t ring[kAhead];
    uint64_t tags[kAhead];
    for (uint64_t i = 0; i < entries + kAhead; ++i) {
      if (i >= kAhead) {
        uint64_t j = i - kAhead;
        uint64_t& head = table[ring[j % kAhead]];
        chain[j] = head;
        head = tags[j % kAhead] | (j + 1);
      }
      if (i < entries) {
        uint64_t h = HashBlock(dict_ + i * dictStep_);
        size_t bucket = Bucket(h, dictBits_);
        __builtin_prefetch(&table[bucket], 1);
        ring[i % kAhead] = bucket;
        tags[i % kAhead] = Tag(h);
      }
    }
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

bool Encoder::EncodeWindow(const uint8_t* t, size_t size) {
  data_.clear();
  inst_.clear();
  addr_.clear();
  cache_.Reset();
  last_ = Last::None;

  const uint8_t* dict = dict_;
  const uint64_t n = dictSize_;
  int tBits = 0;
  if (size >= kBlock) {
    tBits = TableBits(size / kTargetStep);
    size_t bytes = (size_t{1} << tBits) * sizeof(uint32_t);
    if (targetTable_.size() < bytes && !targetTable_.Allocate(bytes)) return Fail("out of memory for the window index");
    std::memset(targetTable_.data(), 0, bytes);
  }
  uint32_t* targetTable = reinterpret_cast<uint32_t*>(targetTable_.data());
  const uint64_t* dictTable = reinterpret_cast<const uint64_t*>(dictTable_.data());
  const uint64_t* dictChain = reinterpret_cast<const uint64_t*>(dictChain_.data());

  size_t p = 0;
  size_t lit = 0;
  // Where the last copy ended: its address just past the end, and the target position.
  uint64_t lastEnd = UINT64_MAX;
  size_t lastTarget = 0;

  struct Match {
    size_t start = 0;
    size_t len = 0;
    uint64_t addr = 0;
  };
  // The longest match covering position q found through the continuation of the
  // last copy, the dictionary index or the window's own earlier bytes.
  auto find = [&](size_t q, uint64_t hq) {
    Match m;
    auto consider = [&](size_t back, size_t fwd, uint64_t addr) {
      if (back + fwd > m.len) m = Match{q - back, back + fwd, addr - back};
    };
    if (lastEnd != UINT64_MAX) {
      uint64_t a = lastEnd + (q - lastTarget);
      size_t len = 0;
      if (a < n) len = MatchForward(dict + a, t + q, std::min<uint64_t>(n - a, size - q));
      else if (a - n < q) len = MatchForward(t + (a - n), t + q, size - q);
      if (len >= kMinContinuation) consider(0, len, a);
    }
    if (dictBits_) {
      const uint64_t tag = Tag(hq);
      uint64_t e = dictTable[Bucket(hq, dictBits_)];
      for (int k = 0; e && k < kMaxChain; ++k, e = dictChain[(e & kIndexMask) - 1]) {
        if ((e & ~kIndexMask) != tag) continue;
        size_t c = static_cast<size_t>((e & kIndexMask) - 1) * dictStep_;
        size_t fwd = MatchForward(dict + c, t + q, std::min<uint64_t>(n - c, size - q));
        if (fwd < kBlock) continue;
        consider(MatchBackward(dict + c, t + q, std::min(c, q - lit)), fwd, c);
      }
    }
    uint32_t e = targetTable[Bucket(hq, tBits)];
    if (e) {
      size_t r = e - 1;
      size_t fwd = MatchForward(t + r, t + q, size - q);
      if (fwd >= kBlock) consider(MatchBackward(t + r, t + q, std::min(r, q - lit)), fwd, n + r);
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
  const size_t lazySteps = std::min<size_t>(std::max<size_t>(dictStep_, kMinDictStep) - 1, kMaxLazySteps);

  uint64_t h = size >= kBlock ? HashBlock(t) : 0;
  while (p + kBlock <= size) {
    Match m = find(p, h);
    if (m.len) {
      // A short match may be a chance hit on repeated content while the real one
      // starts at a dictionary position the index skipped: look a few bytes on.
      if (m.len < kLazyLimit) {
        Match better;
        for (size_t q = p + 1; q <= p + lazySteps && q + kBlock <= size; ++q) {
          Match o = find(q, HashBlock(t + q));
          if (o.len && o.start + o.len > std::max(m.start + m.len, better.start + better.len)) better = o;
        }
        if (better.len && better.start <= m.start) {
          m = better;
        } else if (better.len && better.start + better.len > m.start + m.len + 3) {
          if (better.start - m.start >= 4) copy(Match{m.start, std::min(better.start, m.start + m.len) - m.start, m.addr});
          m = better;
        }
      }
      copy(m);
      p = lit;
      if (p + kBlock <= size) h = HashBlock(t + p);
      continue;
    }
    if (p + kMinRun <= size && Load64(t + p) == t[p] * 0x0101010101010101ULL) {
      size_t run = kMinRun;
      while (p + run < size && t[p + run] == t[p]) ++run;
      EmitLiteral(t + lit, p - lit);
      EmitRun(t[p], run);
      p += run;
      lit = p;
      if (p + kBlock <= size) h = HashBlock(t + p);
      continue;
    }
    if (p % kTargetStep == 0) targetTable[Bucket(h, tBits)] = static_cast<uint32_t>(p + 1);
    if (p + kBlock < size) h = Roll(h, t[p], t[p + kBlock]);
    ++p;
  }
  EmitLiteral(t + lit, size - lit);

  header_.clear();
  header_.push_back(static_cast<char>(n ? kWinSource : 0));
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
