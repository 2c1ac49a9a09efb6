#pragma once
// SHA-224 over data fed in parts, and the digest texts the library compares:
// 56 upper-case hexadecimal characters and a NUL. Also the MD5 of one buffer.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
  EVP_MD_CTX* context_;
};

// Upper-case hexadecimal text of bytes.
std::string HexUpper(const unsigned char* bytes, size_t size);

// The 16-byte MD5 digest of data.
void Md5Digest(const void* data, size_t size, unsigned char out[16]);

}  // namespace Rovanel
