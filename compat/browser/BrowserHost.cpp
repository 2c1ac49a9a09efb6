/*
 * Builds the bodies and answers for resource requests, and reduces addresses to origins that can
 * be compared as strings. A body is a pointer and size plus an optional shared owner, so its
 * copies share the same bytes.
 */
#include "browser/BrowserHost.h"

#include <algorithm>
#include <cctype>

namespace compat::browser {

ResourceBody ResourceBody::FromStatic(const void* data, size_t size) {
  ResourceBody body;
  body.data_ = static_cast<const uint8_t*>(data);
  body.size_ = size;
  return body;
}

ResourceBody ResourceBody::FromBytes(std::vector<uint8_t> bytes) {
  // The vector moves into shared storage before its address is taken, so the pointer stays valid
  // however the body is copied.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  ResourceBody body;
  body.data_ = owned->data();
  body.size_ = owned->size();
  body.owner_ = std::move(owned);
  return body;
}

ResourceBody ResourceBody::FromString(std::string text) {
  // A short string may hold its characters inside the object itself, so the pointer must come from
  // the shared string, not from the argument.
  auto owned = std::make_shared<const std::string>(std::move(text));
  ResourceBody body;
  body.data_ = reinterpret_cast<const uint8_t*>(owned->data());
  body.size_ = owned->size();
  body.owner_ = std::move(owned);
  return body;
}

ResourceResponse ResourceResponse::Respond(std::string mimeType, ResourceBody body, int status,
                                           std::string statusText) {
  ResourceResponse r;
  r.action = EAction::Respond;
  r.mimeType = std::move(mimeType);
  r.body = std::move(body);
  r.status = status;
  r.statusText = std::move(statusText);
  return r;
}

ResourceResponse ResourceResponse::Fetch(std::function<void(const FetchedResource&)> onFetched) {
  ResourceResponse r;
  r.action = EAction::Fetch;
  r.onFetched = std::move(onFetched);
  return r;
}

ResourceResponse ResourceResponse::Cancel() {
  ResourceResponse r;
  r.action = EAction::Cancel;
  return r;
}

std::string OriginOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    // Also rejects relative addresses with a later colon, such as "a/b:c".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme == "file") return "file://";
  if (url.compare(colon + 1, 2, "//") != 0) return "";
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#\\", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return "";
  std::string host = authority;
  std::string port;
  size_t portColon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // Colons inside an IPv6 literal are not port separators: "[::1]:8080" splits into "[::1]" and
  // "8080", while "[::1]" has no port.
  if (portColon != std::string::npos && (bracket == std::string::npos || portColon > bracket)) {
    host = authority.substr(0, portColon);
    port = authority.substr(portColon + 1);
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

}  // namespace compat::browser
