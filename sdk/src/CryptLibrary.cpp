/*
 * Computes SHA-1 digests through OpenSSL's EVP interface and holds the library's process-wide
 * settings. A hasher opens its digest context on construction, takes bytes in any number of Update
 * calls and gives the result once through FinalHex. If the context could not be set up, the hasher
 * stays usable but ignores input and FinalHex returns false. Hashing asks for EVP_sha1 directly,
 * so it depends on neither Initialize nor RegisterSha1.
 */
#include "CryptLibrary.h"

#include <openssl/evp.h>

#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstdio>

namespace quor {
namespace {

std::atomic<bool> sInitialized{false};
AllocateFunction sAllocate = nullptr;
FreeFunction sFree = nullptr;
std::atomic<CryptLibrary::LogHook> sLogHook{nullptr};
std::atomic<int> sSha1Index{-1};

}  // namespace

void CryptLibrary::Initialize(AllocateFunction allocate, FreeFunction release) {
  assert(!sInitialized && "CryptLibrary already initilized");
  // With assertions compiled out, a second call ends here and the first pair stays.
  if (sInitialized.exchange(true)) return;
  // libcrypto keeps its own allocator; the pair is kept for what the library
  // allocates itself.
  sAllocate = allocate;
  sFree = release;
}

bool CryptLibrary::IsInitialized() { return sInitialized.load(); }

int CryptLibrary::RegisterSha1() {
  // libcrypto knows its digests by name; the index stands for the registry
  // slot of the original design.
  const int index = EVP_get_digestbyname("SHA1") != nullptr ? 0 : -1;
  sSha1Index.store(index);
  return index;
}

int CryptLibrary::Sha1Index() { return sSha1Index.load(); }

void CryptLibrary::SetLogHook(LogHook hook) { sLogHook.store(hook); }

void CryptLibrary::Log(const char* format, ...) {
  LogHook hook = sLogHook.load();
  if (hook == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  hook(text);
}

Sha1Hasher::Sha1Hasher() : m_state(EVP_MD_CTX_new()) {
  if (m_state != nullptr && EVP_DigestInit_ex(m_state, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(m_state);
    m_state = nullptr;
  }
}

// EVP_MD_CTX_free accepts null, so a failed construction needs no test here.
Sha1Hasher::~Sha1Hasher() { EVP_MD_CTX_free(m_state); }

void Sha1Hasher::Update(const void* data, std::size_t size) {
  // A finalised context must not be fed again, so late data is dropped. An empty range returns
  // before its pointer is used.
  if (m_state == nullptr || m_finished || size == 0) return;
  EVP_DigestUpdate(m_state, data, size);
}

bool Sha1Hasher::FinalHex(char* out, std::size_t size) {
  // 20 digest bytes make 40 digits, plus the NUL. This test comes before finalising, so a caller
  // can try again with a larger buffer and still get the digest.
  if (out == nullptr || size < 41) {
    CryptLibrary::Log(
        "Supplied hash string needs to be twice as long to contain hex hash values (plus one extra for null "
        "terminator)");
    return false;
  }
  if (m_state == nullptr || m_finished) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_state, digest, &length) != 1 || length != 20) return false;
  m_finished = true;
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < 20; ++i) {
    // High half first: byte 0xA9 becomes 'A' then '9'.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  out[40] = '\0';
  return true;
}

}  // namespace quor
