/*
 * Converts text between UTF-8 and wide characters, and fills one server's slot in a connection
 * table from a host string. SetConnectionInfo takes the scheme off, cuts at the first slash and
 * widens what is left with WidenUtf8. Both converters put U+FFFD in place of input they reject
 * instead of failing.
 */
#include "network/ConnectionInfo.h"

#include <cassert>
#include <cstring>

namespace quor {

_impl::SdkWString WidenUtf8(const char* text, std::size_t length) {
  _impl::SdkWString out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    // The lead byte gives the number of bytes that follow: 0xC3 one, 0xE2 two, 0xF0 three. A stray
    // continuation byte gives 0 and is rejected.
    const std::size_t extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
    bool valid = extra != 0 && i + extra < length;
    uint32_t code = c & (0x3F >> extra);
    // A sequence cut off by the end of the text is already invalid, so the loop never reads past
    // it. E2 82 AC builds up as 2, 0x82, 0x20AC.
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code each length may carry; C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (!valid || code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back(L'\xFFFD');
      // Only the lead byte is skipped, so a valid character right after it is still decoded.
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(code));
    i += extra + 1;
  }
  return out;
}

_impl::SdkString NarrowToUtf8(const wchar_t* text, std::size_t length) {
  _impl::SdkString out;
  for (std::size_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void SetConnectionInfo(ConnectionInfo* infos, QuorServer server, const char* host, uint16_t port) {
  assert(static_cast< int >( server ) >= 0 && server < QuorServer::Count);
  const int slot = static_cast<int>(server);
  // Repeats the assertion's range check for builds without assertions, before the slot is used as
  // an index.
  if (infos == nullptr || slot < 0 || slot >= kServerCount) return;
  ConnectionInfo& info = infos[slot];
  info.port = port;
  info.secure = false;
  // A null host is treated as empty text: the slot still gets its port, with an empty host.
  const char* rest = host != nullptr ? host : "";
  if (std::strncmp(rest, "http://", 7) == 0) {
    rest += 7;
  } else if (std::strncmp(rest, "https://", 8) == 0) {
    rest += 8;
    info.secure = true;
  }
  const char* slash = std::strchr(rest, '/');
  const std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - rest) : std::strlen(rest);
  info.host = WidenUtf8(rest, length);
}

}  // namespace quor
