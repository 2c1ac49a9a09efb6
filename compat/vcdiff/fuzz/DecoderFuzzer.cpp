// libFuzzer target: the decoder on mutated deltas against a fixed dictionary, and
// an encode/decode round trip of the input as a target.
//
// Input: one control byte (how the delta is cut into pieces), then the delta.
#include <cstdint>
#include <cstring>
#include <string>

#include "vcdiff/Decoder.h"
#include "vcdiff/Encoder.h"

namespace {

// Must match make_corpus.sh, which writes the same dictionary for the seeds.
const std::string& Dictionary() {
  static const std::string dict = [] {
    const std::string text = "the quick brown fox jumps over the lazy dog; ";
    std::string d(4096, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = text[(i * 7 + i / 61) % text.size()];
    return d;
  }();
  return dict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& dict = Dictionary();
  const auto* dictBytes = reinterpret_cast<const uint8_t*>(dict.data());
  const size_t piece = data[0] == 0 ? size : data[0];
  ++data;
  --size;

  vcdiff::Decoder::Limits limits;
  limits.maxTargetWindowSize = 1 << 20;
  limits.maxTargetFileSize = 4 << 20;
  vcdiff::Decoder decoder(limits);
  std::string out;
  decoder.Start(dictBytes, dict.size(), [&out](const uint8_t* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  });
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += piece) ok = decoder.Feed(data + at, size - at < piece ? size - at : piece);
  ok = ok && decoder.Finish();
  if (!ok && decoder.Error().empty()) __builtin_trap();
  // Cutting the delta differently never changes the outcome.
  std::string whole, wholeError;
  bool wholeOk = vcdiff::Decoder::DecodeAll(dictBytes, dict.size(), data, size, whole, &wholeError, limits);
  if (wholeOk != ok || (ok && (whole != out || out.size() != decoder.TargetSize()))) __builtin_trap();

  // The encoder must reproduce any target exactly, across several small windows.
  vcdiff::Encoder::Options options;
  options.windowSize = 1 + data[-1] * 16;
  std::string delta, back;
  if (!vcdiff::Encoder::EncodeAll(dictBytes, dict.size(), data, size, delta, options)) __builtin_trap();
  std::string error;
  if (!vcdiff::Decoder::DecodeAll(dictBytes, dict.size(), reinterpret_cast<const uint8_t*>(delta.data()), delta.size(),
                                  back, &error, limits))
    __builtin_trap();
  if (back.size() != size || std::memcmp(back.data(), data, size) != 0) __builtin_trap();
  return 0;
}
