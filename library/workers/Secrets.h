#pragma once
// The requests of a sign-in carry its secrets: they are wiped before they go.

#include "core/Wipe.h"
#include "net/RequestManager.h"

namespace Rovanel {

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
