#pragma once
// The digests that name and verify content: SHA-224 texts for files and chunks,
// SHA-256 texts for request signing and certificate checks, MD5 for pack keys.
// Texts are upper-case hexadecimal, high nibble first, NUL-terminated.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Rovanel {

constexpr size_t kMD5DigestSize = 16;
constexpr size_t kSHA224DigestSize = 28;
constexpr size_t kSHA256DigestSize = 32;
constexpr size_t kSHA224HexSize = 57;  // 56 characters and a NUL
constexpr size_t kSHA256HexSize = 65;  // 64 characters and a NUL

// A running SHA-224 over data fed in blocks (files, chunks). Not copyable.
class SHA224State {
 public:
  SHA224State();
  ~SHA224State();
  SHA224State(const SHA224State&) = delete;
  SHA224State& operator=(const SHA224State&) = delete;

  // Starts afresh; the constructor already did. False when the digest is not
  // available (the state then refuses to process and finish).
  bool Start();
  bool Process(const void* data, size_t size);
  // Ends the state into its 28 bytes; false when it was not usable.
  bool Finish(uint8_t digest[kSHA224DigestSize]);

 private:
  void* mContext;  // EVP_MD_CTX
  bool mReady;
};

// MD5 of data into the first 16 bytes of out; false (nothing written) when
// outSize is below 16.
bool ComputeMD5Digest(const void* data, uint32_t size, uint8_t* out, size_t outSize);

// Ends the state and writes the 57-byte text; false (nothing written, the state
// left running) when outSize is below 57.
bool FinishSHA224Hex(SHA224State& state, char* out, size_t outSize);

bool SHA224DigestToHex(const uint8_t digest[kSHA224DigestSize], char* out, size_t outSize);

// The 56-character text of one buffer's SHA-224; empty when the digest is not
// available.
std::string SHA224HexOf(const void* data, size_t size);

// SHA-256 of data into 32 bytes.
bool ComputeSHA256Digest(const void* data, size_t size, uint8_t out[kSHA256DigestSize]);

bool SHA256DigestToHex(const uint8_t digest[kSHA256DigestSize], char* out, size_t outSize);

}  // namespace Rovanel
