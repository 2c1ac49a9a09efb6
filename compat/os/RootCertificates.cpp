/*
 * Gathers root certificates by cutting the PEM blocks out of text files and decoding each to DER.
 * The override path is shared under gMutex and copied out first, so no file is read while the lock
 * is held. Certificates keep the order of the files, and duplicates are not removed.
 */
#include "os/RootCertificates.h"

#include "os/TextFile.h"

#include <cctype>
#include <mutex>

namespace compat {
namespace {

std::mutex gMutex;
std::string gBundleOverride;

const char* const kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects six bits per character and emits a byte once eight are there. "TWE=" gives 19, 22 and
// 4: after two characters 'M' leaves with 4 bits over, after the third 'a' with 2, which '='
// discards. On false, out may hold partial bytes; the caller drops them.
bool DecodeBase64(const std::string& text, std::vector<unsigned char>& out) {
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

void ReadPemFile(const std::string& path, std::vector<std::vector<unsigned char>>& out) {
  std::string text;
  if (!ReadTextFile(path, text)) return;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t at = 0;
  while ((at = text.find(begin, at)) != std::string::npos) {
    size_t start = at + begin.size();
    size_t stop = text.find(end, start);
    if (stop == std::string::npos) break;
    std::vector<unsigned char> der;
    if (DecodeBase64(text.substr(start, stop - start), der)) out.push_back(std::move(der));
    at = stop + end.size();
  }
}

}  // namespace

std::vector<std::vector<unsigned char>> RootCertificatesDer(const std::string& extraCAFile) {
  std::string bundle;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    bundle = gBundleOverride;
  }
  std::vector<std::vector<unsigned char>> certificates;
  if (!bundle.empty()) {
    ReadPemFile(bundle, certificates);
  } else {
    for (const char* path : kBundles) {
      size_t before = certificates.size();
      ReadPemFile(path, certificates);
      // The first bundle that yields a certificate wins; a missing or empty one falls through to
      // the next.
      if (certificates.size() > before) break;
    }
  }
  if (!extraCAFile.empty()) ReadPemFile(extraCAFile, certificates);
  return certificates;
}

void SetSystemBundlePathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(gMutex);
  gBundleOverride = path;
}

}  // namespace compat
