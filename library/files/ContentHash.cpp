/*
 * Computes digests through OpenSSL's EVP interface and turns them into hexadecimal text. SHA-224
 * can be fed piece by piece through a state object that goes from Start through Process to Finish,
 * while MD5 and SHA-256 take one buffer in a single call. Failures come back as false or an empty
 * string.
 */
#include "files/ContentHash.h"

#include <openssl/evp.h>

#include <cstring>

namespace Rovanel {
namespace {

// Needs 2 * size + 1 characters in out, which callers check beforehand. The byte 0xAF becomes
// "AF".
void ToUpperHex(const uint8_t* digest, size_t size, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  out[2 * size] = '\0';
}

bool OneShot(const EVP_MD* md, const void* data, size_t size, uint8_t* out) {
  if (data == nullptr && size != 0) return false;
  unsigned int length = 0;
  static const uint8_t kEmpty = 0;
  // Null data of size 0 counts as empty input, and the stand-by byte gives OpenSSL a valid pointer
  // while the length stays 0.
  return EVP_Digest(data != nullptr ? data : &kEmpty, data != nullptr ? size : 0, out, &length, md, nullptr) == 1;
}

}  // namespace

SHA224State::SHA224State() : mContext(EVP_MD_CTX_new()), mReady(false) { Start(); }

SHA224State::~SHA224State() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(mContext)); }

bool SHA224State::Start() {
  // Restarting reuses the context and discards anything fed so far.
  mReady = mContext != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(mContext), EVP_sha224(), nullptr) == 1;
  return mReady;
}

bool SHA224State::Process(const void* data, size_t size) {
  if (!mReady) return false;
  // Tested before the pointer, so an empty piece may be null.
  if (size == 0) return true;
  if (data == nullptr) return false;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(mContext), data, size) == 1;
}

bool SHA224State::Finish(uint8_t digest[kSHA224DigestSize]) {
  if (!mReady) return false;
  // Cleared before the digest is taken, so even a failed Finish blocks further use until Start.
  mReady = false;
  unsigned int length = 0;
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(mContext), digest, &length) == 1 &&
         length == kSHA224DigestSize;
}

bool ComputeMD5Digest(const void* data, uint32_t size, uint8_t* out, size_t outSize) {
  if (out == nullptr || outSize < kMD5DigestSize) return false;
  // A local digest keeps out untouched if hashing fails.
  uint8_t digest[kMD5DigestSize];
  if (!OneShot(EVP_md5(), data, size, digest)) return false;
  std::memcpy(out, digest, kMD5DigestSize);
  return true;
}

bool FinishSHA224Hex(SHA224State& state, char* out, size_t outSize) {
  // Checked before Finish, which would otherwise use up the state.
  if (out == nullptr || outSize < kSHA224HexSize) return false;
  uint8_t digest[kSHA224DigestSize];
  if (!state.Finish(digest)) return false;
  ToUpperHex(digest, kSHA224DigestSize, out);
  return true;
}

bool SHA224DigestToHex(const uint8_t digest[kSHA224DigestSize], char* out, size_t outSize) {
  if (digest == nullptr || out == nullptr || outSize < kSHA224HexSize) return false;
  ToUpperHex(digest, kSHA224DigestSize, out);
  return true;
}

std::string SHA224HexOf(const void* data, size_t size) {
  SHA224State state;
  char text[kSHA224HexSize];
  // Null data with a nonzero size also gives the empty string.
  if (!state.Process(data, size) || !FinishSHA224Hex(state, text, sizeof(text))) return std::string();
  return text;
}

bool ComputeSHA256Digest(const void* data, size_t size, uint8_t out[kSHA256DigestSize]) {
  if (out == nullptr) return false;
  return OneShot(EVP_sha256(), data, size, out);
}

bool SHA256DigestToHex(const uint8_t digest[kSHA256DigestSize], char* out, size_t outSize) {
  if (digest == nullptr || out == nullptr || outSize < kSHA256HexSize) return false;
  ToUpperHex(digest, kSHA256DigestSize, out);
  return true;
}

}  // namespace Rovanel
