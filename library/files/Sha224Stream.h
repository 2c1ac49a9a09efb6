#pragma once
// The file layer's shorthand over the content hashes: SHA-224 texts as
// std::string, the MD5 of one buffer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/ContentHash.h"

namespace Rovanel {

class Sha224Stream {
 public:
  static constexpr unsigned kHexSize = 57;

  Sha224Stream();
  ~Sha224Stream();
  Sha224Stream(const Sha224Stream&) = delete;
  Sha224Stream& operator=(const Sha224Stream&) = delete;

  void Update(const void* data, size_t size);
  // False when out holds fewer than 57 bytes (nothing written).
  bool FinishHex(char* out, unsigned outSize);
  std::string FinishHex();

  // The text of one buffer's digest.
  static std::string HexOf(const void* data, size_t size);

 private:
  SHA224State state_;
};

// The 16-byte MD5 digest of data.
void Md5Digest(const void* data, size_t size, unsigned char out[16]);

}  // namespace Rovanel
