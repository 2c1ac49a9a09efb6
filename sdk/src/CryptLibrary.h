#pragma once
// The SDK's small hashing library: SHA-1 over libcrypto, with its own
// allocator pair and log hook.

#include <cstddef>
#include <cstdint>

#include "impl/memory/UniquePtrFactory.h"

struct evp_md_ctx_st;

namespace quor {

class CryptLibrary {
 public:
  using LogHook = void (*)(const char* text);

  // Once per process; a second call is a mistake and changes nothing.
  static void Initialize(AllocateFunction allocate, FreeFunction release);
  static bool IsInitialized();
  // Makes SHA-1 known to the library; its index, or -1 when libcrypto has none.
  static int RegisterSha1();
  static int Sha1Index();
  static void SetLogHook(LogHook hook);
  // printf-style, at most 1024 characters; dropped when no hook is set.
  static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;

  void Update(const void* data, std::size_t size);
  // The digest as 40 upper-case hexadecimal digits and a NUL; false (and the
  // buffer untouched) when it has room for fewer than 41 characters.
  bool FinalHex(char* out, std::size_t size);
  bool Valid() const { return m_state != nullptr; }

 private:
  evp_md_ctx_st* m_state;
  bool m_finished = false;
};

}  // namespace quor
