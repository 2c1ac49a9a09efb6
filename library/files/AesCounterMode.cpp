/*
 * Combines a buffer in place with an AES key stream by XOR, so encrypting and decrypting are the
 * same call into Transform. Transform checks the arguments and picks the counter: OpenSSL's own
 * CTR mode for the big-endian one, or counter blocks built here and run through ECB for the
 * little-endian one. If the cipher fails midway, part of the buffer may already be changed.
 */
#include "files/AesCounterMode.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace Rovanel {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// nullptr means an unusable key length. Transform relies on this as its length check, so the
// counter functions pass the result on without looking at it.
const EVP_CIPHER* CipherFor(int32_t keyLength, bool counterMode) {
  switch (keyLength) {
    case 16: return counterMode ? EVP_aes_128_ctr() : EVP_aes_128_ecb();
    case 24: return counterMode ? EVP_aes_192_ctr() : EVP_aes_192_ecb();
    case 32: return counterMode ? EVP_aes_256_ctr() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// EVP_*Update takes an int length; feed large buffers in slices.
bool UpdateInPlace(EVP_CIPHER_CTX* context, unsigned char* data, size_t length) {
  constexpr size_t kSlice = 1u << 30;
  while (length > 0) {
    int part = static_cast<int>(length < kSlice ? length : kSlice);
    int written = 0;
    // The context keeps its place in the key stream between calls, so the slices join without a
    // seam. Counter mode writes as many bytes as it reads; any other count is treated as a
    // failure.
    if (EVP_EncryptUpdate(context, data, &written, data, part) != 1 || written != part) return false;
    data += part;
    length -= static_cast<size_t>(part);
  }
  return true;
}

// OpenSSL's own counter mode is the big-endian form.
bool BigEndianCounter(unsigned char* buffer, uint32_t length, const unsigned char* key, int32_t keyLength,
                      const unsigned char* iv) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_EncryptInit_ex(context.get(), CipherFor(keyLength, true), nullptr, key, iv) != 1) return false;
  return UpdateInPlace(context.get(), buffer, length);
}

// The little-endian form is not an OpenSSL mode: encrypt our own counter
// blocks with AES-ECB and combine them with the data.
bool LittleEndianCounter(unsigned char* buffer, uint32_t length, const unsigned char* key, int32_t keyLength,
                         const unsigned char* iv) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_EncryptInit_ex(context.get(), CipherFor(keyLength, false), nullptr, key, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  constexpr size_t kBatchBlocks = 256;
  unsigned char counter[16];
  // Works on a copy, since the counter moves on while the caller's iv must stay as it is.
  std::memcpy(counter, iv, 16);
  unsigned char stream[kBatchBlocks * 16];
  size_t done = 0;
  while (done < length) {
    size_t remaining = length - done;
    // Rounded up, because a partial block still needs a whole block of key stream: 20 bytes need 2
    // blocks.
    size_t blocks = (remaining + 15) / 16;
    if (blocks > kBatchBlocks) blocks = kBatchBlocks;
    for (size_t i = 0; i < blocks; ++i) {
      // Counted up before use, so the first block is iv + 1. The counter lives outside the batch
      // loop and carries on from one batch to the next.
      AddToLittleEndianCounter(counter, 1);
      std::memcpy(stream + i * 16, counter, 16);
    }
    int written = 0;
    int bytes = static_cast<int>(blocks * 16);
    // The counter blocks are encrypted onto themselves and become the key stream.
    if (EVP_EncryptUpdate(context.get(), stream, &written, stream, bytes) != 1 || written != bytes) return false;
    // The last batch may need only part of its final block: for 20 bytes, 32 are made and 20 used.
    size_t take = remaining < blocks * 16 ? remaining : blocks * 16;
    for (size_t i = 0; i < take; ++i) buffer[done + i] ^= stream[i];
    done += take;
  }
  return true;
}

EProductErrorCode Transform(unsigned char* buffer, uint32_t length, const unsigned char* key, int32_t keyLength,
                            const unsigned char* iv, bool rfc3686) {
  // Tested first, so an empty buffer gives this code even when the key is bad as well.
  if (buffer == nullptr || length == 0) return EProductErrorCode_InvalidInputParameter;
  // Lengths and pointers from outside are checked before the cipher sees them.
  if (key == nullptr || iv == nullptr || CipherFor(keyLength, true) == nullptr) return EProductErrorCode_EncryptionError;
  bool ok = rfc3686 ? LittleEndianCounter(buffer, length, key, keyLength, iv)
                    : BigEndianCounter(buffer, length, key, keyLength, iv);
  return ok ? EProductErrorCode_Success : EProductErrorCode_EncryptionError;
}

}  // namespace

void AddToLittleEndianCounter(unsigned char counter[16], uint64_t blocks) {
  unsigned carry = 0;
  for (int i = 0; i < 16; ++i) {
    unsigned addend = i < 8 ? static_cast<unsigned>((blocks >> (8 * i)) & 0xFF) : 0;
    // At most 255 + 255 + 1 = 511, so the carry is 0 or 1. Adding 1 to a low byte of 0xFF stores 0
    // and carries 1 into the next byte.
    unsigned sum = counter[i] + addend + carry;
    counter[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    // Bytes 0 to 7 may each have part of blocks to add, so the loop can stop only from byte 7 on,
    // once nothing is left to carry.
    if (carry == 0 && i >= 7) break;
  }
}

EProductErrorCode EncryptBuffer(unsigned char* buffer, uint32_t length, const unsigned char* key, int32_t keyLength,
                                const unsigned char* iv, bool rfc3686) {
  return Transform(buffer, length, key, keyLength, iv, rfc3686);
}

EProductErrorCode DecryptBuffer(unsigned char* buffer, uint32_t length, const unsigned char* key, int32_t keyLength,
                                const unsigned char* iv, bool rfc3686) {
  return Transform(buffer, length, key, keyLength, iv, rfc3686);
}

}  // namespace Rovanel
