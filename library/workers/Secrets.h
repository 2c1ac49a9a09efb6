#pragma once
// Passwords, device codes and tokens are overwritten before their memory is
// let go, so that they do not linger in freed blocks or in a core file.

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "net/RequestManager.h"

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

// A request's body and reply, which carry the secrets of a sign-in.
inline void WipeRequest(HTTPRequest& request) {
  WipeText(request.body);
  WipeBytes(request.reply);
}

// Wipes the request and removes it from the list, wherever it stands.
inline void RemoveWipedRequest(RequestManager& requests, HTTPRequest* request) {
  const int index = requests.IndexOf(request);
  if (index < 0) return;
  WipeRequest(*request);
  requests.RemoveRequestAt(static_cast<size_t>(index));
}

// Every request the task still holds, wiped in place (the task's end removes them).
inline void WipeTaskRequests(RequestManager& requests, TaskHandle task) {
  for (size_t i = 0; i < requests.RequestCount(); ++i) {
    HTTPRequest* request = requests.RequestAt(i);
    if (request != nullptr && request->owner == task) WipeRequest(*request);
  }
}

}  // namespace Rovanel
