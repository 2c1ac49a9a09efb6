/*
 * Turns requested addresses into lookup keys and picks a MIME type, as plain string work with no
 * shared state. Page resources get a key without scheme; cached web answers keep theirs, and
 * anything but http and https is refused. The MIME lookup is case-sensitive, so it relies on
 * lower-cased paths.
 */
#include "ResourcePath.h"

#include <cstring>

std::string NormaliseResourceUrl(const std::string& url) {
  std::string path = url;
  if (size_t at = path.find("file:///"); at != std::string::npos) path.erase(at, 8);
  if (size_t at = path.find("://"); at != std::string::npos) path.erase(0, at + 3);
  // A fragment is never part of what is fetched; the query is not part of the
  // key, so an address the page registers with one matches its requests.
  if (size_t at = path.find_first_of("?#"); at != std::string::npos) path.resize(at);
  if (path.rfind("//", 0) == 0) path.erase(0, 2);
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

std::string CacheKeyOfUrl(const std::string& url) {
  std::string key = url;
  // The added scheme lets a protocol-relative address pass the web test below.
  if (key.rfind("//", 0) == 0) key.insert(0, "http:");
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool web = key.rfind("http://", 0) == 0 || key.rfind("https://", 0) == 0;
  if (!web) return {};
  if (size_t at = key.find_first_of("?#"); at != std::string::npos) key.resize(at);
  // A web address with no host names nothing.
  return key.size() > key.find("://") + 3 ? key : std::string();
}

std::string LegacyCacheKey(const std::string& key) {
  const size_t at = key.find("://");
  return at == std::string::npos ? key : key.substr(at + 3);
}

std::string GetMimeType(const std::string& path) {
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {"plain", "text/plain"},
      {"js", "application/javascript"},
      {"eot", "application/vnd.ms-fontobject"},
      {"otf", "application/x-font-otf"},
      {"ttf", "application/x-font-ttf"},
      {"woff", "application/font-woff"},
      {"gif", "image/gif"},
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"css", "text/css"},
      {"html", "text/html"},
      {"txt", "text/plain"},
  };
  // A folder's dot counts too: "a.b/c" gives "b/c", hence "text/plain".
  size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? "html" : path.substr(dot + 1);
  for (const auto& row : kTypes) {
    if (extension == row.extension) return row.type;
  }
  return "text/plain";
}
