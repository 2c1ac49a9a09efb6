/*
 * Wraps one OpenSSL digest context that Update feeds and FinishHex closes, giving the digest as
 * upper-case hexadecimal text. Finishing also starts the context again, so one object can hash
 * several inputs in turn. If the context could not be allocated, Update does nothing and the
 * returned text is empty.
 */
#include "core/Sha224Stream.h"

#include <cstring>

namespace Rovanel {

Sha224Stream::Sha224Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ != nullptr) EVP_DigestInit_ex(context_, EVP_sha224(), nullptr);
}

Sha224Stream::~Sha224Stream() { EVP_MD_CTX_free(context_); }

void Sha224Stream::Update(const void* data, size_t size) {
  if (context_ != nullptr && size != 0) EVP_DigestUpdate(context_, data, size);
}

bool Sha224Stream::FinishHex(char* out, unsigned outSize) {
  // 57 bytes are 28 digest bytes at two digits each, plus the NUL.
  if (out == nullptr || outSize < kHexSize) return false;
  std::string text = FinishHex();
  std::memcpy(out, text.c_str(), kHexSize);
  return true;
}

std::string Sha224Stream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (context_ == nullptr || EVP_DigestFinal_ex(context_, digest, &length) != 1) return std::string();
  EVP_DigestInit_ex(context_, EVP_sha224(), nullptr);
  return HexUpper(digest, length);
}

std::string Sha224Stream::HexOf(const void* data, size_t size) {
  Sha224Stream stream;
  stream.Update(data, size);
  return stream.FinishHex();
}

std::string HexUpper(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "AF".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

void Md5Digest(const void* data, size_t size, unsigned char out[16]) {
  unsigned length = 16;
  // A failed digest leaves zeros, so out is defined either way.
  if (EVP_Digest(data, size, out, &length, EVP_md5(), nullptr) != 1) std::memset(out, 0, 16);
}

}  // namespace Rovanel
