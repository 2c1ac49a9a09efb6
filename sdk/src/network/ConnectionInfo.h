#pragma once
// Where one server slot points: host, port and whether it is reached securely.

#include <cstdint>

#include "Quor.h"
#include "SdkAllocator.h"

namespace quor {

struct ConnectionInfo {
  _impl::SdkWString host;
  uint16_t port = 0;
  bool secure = false;
};

constexpr int kServerCount = static_cast<int>(QuorServer::Count);

// Fills the slot from a host text that may begin with "http://" or
// "https://" (the latter sets the secure flag) and may carry a path, which is
// dropped. A slot outside 0 to 11 is refused.
void SetConnectionInfo(ConnectionInfo* infos, QuorServer server, const char* host, uint16_t port);

// UTF-8 to wide and back; bytes that are not UTF-8 become U+FFFD.
_impl::SdkWString WidenUtf8(const char* text, std::size_t length);
_impl::SdkString NarrowToUtf8(const wchar_t* text, std::size_t length);

}  // namespace quor
