/*
 * Feeds bytes into one SHA-224 state; finishing gives the hexadecimal text and restarts the state,
 * so an object can be reused.
 */
#include "files/Sha224Stream.h"

#include <cstring>

namespace Rovanel {

Sha224Stream::Sha224Stream() = default;
Sha224Stream::~Sha224Stream() = default;

void Sha224Stream::Update(const void* data, size_t size) {
  if (size != 0) state_.Process(data, size);
}

bool Sha224Stream::FinishHex(char* out, unsigned outSize) {
  // A refused call leaves the state untouched, so the hash can still be finished.
  if (out == nullptr || outSize < kHexSize) return false;
  bool done = FinishSHA224Hex(state_, out, outSize);
  state_.Start();
  return done;
}

std::string Sha224Stream::FinishHex() {
  char text[kSHA224HexSize] = {};
  bool done = FinishSHA224Hex(state_, text, sizeof(text));
  state_.Start();
  return done ? std::string(text) : std::string();
}

std::string Sha224Stream::HexOf(const void* data, size_t size) {
  Sha224Stream stream;
  stream.Update(data, size);
  return stream.FinishHex();
}

void Md5Digest(const void* data, size_t size, unsigned char out[16]) {
  // A length that does not fit 32 bits is refused, not truncated; either failure gives sixteen
  // zero bytes.
  if (size > UINT32_MAX || !ComputeMD5Digest(data, static_cast<uint32_t>(size), out, 16)) std::memset(out, 0, 16);
}

}  // namespace Rovanel
