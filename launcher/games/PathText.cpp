/*
 * Rewrites paths, links and URL parts as plain text; the working folder is the one thing asked of
 * the system, and no path is checked for existence. The functions share no state, and
 * AbsoluteWindowsPath builds on AbsolutePath.
 */
#include "games/PathText.h"

#include <limits.h>
#include <unistd.h>

#include <vector>

// "a\.\b//../c" gives "a/c", "/../x" gives "/x" and "../x" stays. An empty path stays empty, but
// one whose parts cancel out, such as "a/..", becomes ".".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return {};
  std::string text = path;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  bool absolute = text[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string LastLinkSegment(const std::string& link, bool* hadSlash) {
  // The library names a downloaded file after the URL's last part, with '\\'
  // read as '/'.
  size_t slash = link.find_last_of("/\\");
  if (hadSlash != nullptr) *hadSlash = slash != std::string::npos;
  return slash == std::string::npos ? link : link.substr(slash + 1);
}

std::string AbsolutePath(const std::string& text) {
  std::string path = text;
  // A drive form such as "C:\Games" counts as absolute too. Anything else goes behind the working
  // folder, with "." and ".." parts left in; if getcwd fails, the path comes back relative.
  bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
  if (!absolute) {
    char cwd[PATH_MAX + 1] = {};
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) {
      std::string base = cwd;
      if (base.empty() || base.back() != '/') base += '/';
      path = base + path;
    }
  }
  return path;
}

std::string AbsoluteWindowsPath(const std::string& folder) {
  std::string path = AbsolutePath(folder);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 gives valid table indexes: 0xC3 splits into 12 and 3 and
  // becomes "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
