#pragma once
// A depot's content key: key and counter start (iv), 32 bytes each or empty.

#include <vector>

namespace Rovanel {

struct ServerEncryptionKey {
  std::vector<unsigned char> key;
  std::vector<unsigned char> iv;

  ServerEncryptionKey() = default;
  // Copies both buffers, or leaves both empty when either is missing.
  ServerEncryptionKey(const unsigned char* key32, const unsigned char* iv32) {
    if (key32 != nullptr && iv32 != nullptr) {
      key.assign(key32, key32 + 32);
      iv.assign(iv32, iv32 + 32);
    }
  }
  bool Empty() const { return key.empty() || iv.empty(); }
};

}  // namespace Rovanel
