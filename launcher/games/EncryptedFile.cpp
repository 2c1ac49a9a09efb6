/*
 * Loads and saves whole files through a keystream made by encrypting a running counter and
 * combining it with the data by XOR. XOR undoes itself, so one routine serves both directions.
 * Reading fetches the file and then converts it in place; writing converts a copy and then
 * replaces the file.
 */
#include "EncryptedFile.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>

#include "Logger.h"
#include "Platform.h"
#include "RVNFile.h"

namespace {

void Increment(AesKey& counter) {
  // The first byte is the lowest, and a carry goes on only while a byte wraps to zero: ff 00
  // becomes 00 01. All bytes ff wrap to all zero.
  for (unsigned char& byte : counter) {
    if (++byte != 0) break;
  }
}

struct CipherContextFree {
  // Frees the cipher context on the early returns too.
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

bool ParseAesKey(const std::string& hex, AesKey& key) {
  if (hex.size() != 32) return false;
  AesKey parsed{};
  for (size_t i = 0; i < 32; ++i) {
    char c = hex[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    // Two digits share a byte, high half first: "3f" gives 3, then 3 << 4 | 15 = 3f.
    parsed[i / 2] = static_cast<unsigned char>(parsed[i / 2] << 4 | v);
  }
  key = parsed;
  return true;
}

// Our own counter blocks through AES block encryption: the little-endian
// counter is not one of the library's modes.
bool EncryptCtr(const AesKey& key, const AesKey& counterStart, unsigned char* data, size_t length) {
  if (data == nullptr && length != 0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    return false;
  }
  AesKey counter = counterStart;
  unsigned char stream[16];
  for (size_t done = 0; done < length; done += 16) {
    Increment(counter);
    int produced = 0;
    if (EVP_EncryptUpdate(context.get(), stream, &produced, counter.data(), 16) != 1 || produced != 16) return false;
    // The last block may be short: for 20 bytes the second round uses 4 keystream bytes, so the
    // output keeps the input's length.
    size_t n = length - done < 16 ? length - done : 16;
    for (size_t i = 0; i < n; ++i) data[done + i] ^= stream[i];
  }
  return true;
}

bool DecryptCtr(const AesKey& key, const AesKey& counterStart, unsigned char* data, size_t length) {
  return EncryptCtr(key, counterStart, data, length);
}

std::vector<unsigned char> ReadWholeFile(const std::string& path, uint64_t maxSize) {
  uint64_t size = 0;
  // The size must also fit the unsigned length that FileRead takes.
  if (Rovanel::PlatformGetFileSize(path.c_str(), size) != 0 || size == 0 || size > maxSize || size >= UINT_MAX) {
    return {};
  }
  std::vector<unsigned char> data(static_cast<size_t>(size) + 1, 0);
  if (Rovanel::RVNFile::FileRead(path.c_str(), data.data(), static_cast<unsigned>(size)) != 0) return {};
  return data;
}

std::vector<unsigned char> ReadEncryptedFile(const std::string& path, const AesKey& key, const AesKey& counterStart,
                                             uint64_t maxSize) {
  std::vector<unsigned char> data = ReadWholeFile(path, maxSize);
  // The added zero byte is left out, as decrypting it would turn it into a keystream byte and lose
  // the text's end.
  if (data.empty() || !DecryptCtr(key, counterStart, data.data(), data.size() - 1)) {
    Rovanel::Logger::Log(("Unable to open file: " + path).c_str(), Rovanel::Logger::Warning);
    return {};
  }
  return data;
}

bool WriteEncryptedFile(const std::string& path, const AesKey& key, const AesKey& counterStart, const void* data,
                        size_t length) {
  bool ok = data != nullptr && length != 0 && length < UINT_MAX;
  if (ok) {
    // The caller's buffer stays readable because only this copy is encrypted.
    std::vector<unsigned char> copy(static_cast<const unsigned char*>(data),
                                    static_cast<const unsigned char*>(data) + length);
    ok = EncryptCtr(key, counterStart, copy.data(), copy.size()) &&
         Rovanel::RVNFile::WriteFileSafely(path.c_str(), copy.data(), static_cast<unsigned>(copy.size())) == 0;
    if (ok) ::chmod(path.c_str(), 0600);
  }
  if (!ok) Rovanel::Logger::Log(("Unable to save file: " + path).c_str(), Rovanel::Logger::Warning);
  return ok;
}
