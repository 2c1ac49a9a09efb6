#pragma once
// Passwords, device codes and tokens are overwritten before their memory is
// let go, so that they do not linger in freed blocks or in a core file.

#include <openssl/crypto.h>

#include <string>
#include <vector>

namespace Rovanel {

// The whole capacity: a shorter text may have left a longer one behind it.
inline void WipeText(std::string& text) {
  text.assign(text.capacity(), '\0');  // within the capacity: no new block
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

inline void WipeBytes(std::vector<char>& bytes) {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace Rovanel
