#pragma once
// The content library's receiver of SDK callbacks. No SDK operation is issued
// from the library, so its members only have to exist.

#include <cstdint>

#include "Callback/Callback.h"

namespace quor {

class RVNSdkReceiver {
 public:
  static RVNSdkReceiver& GetInstance();
  void OnStatus(uint64_t operationId, QuorErrorResult& error, uint32_t context, EmptyStatus& result);
  void OnHttpResponse(uint64_t operationId, QuorError& error, uint32_t context, HttpResponseInfo& result);
};

}  // namespace quor
