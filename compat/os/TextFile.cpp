/*
 * Reads files and folders and handles the text found in them. Failures come back as false or as an
 * empty result, so from ListFolder and ReadFirstLine a caller cannot tell an unreadable path from
 * an empty one. ReadFirstLine builds on ReadTextFile and TrimBlanks.
 */
#include "os/TextFile.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace compat {

bool ReadTextFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  char buffer[16384];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
    // Checked before appending: a file of exactly limit bytes passes, one byte more fails and
    // leaves out empty.
    if (out.size() + n > limit) {
      ok = false;
      break;
    }
    out.append(buffer, n);
  }
  // fread returns 0 at the end and on an error alike, for example when path is a folder.
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  if (!ok) out.clear();
  return ok;
}

// "a\r\n\nb\n" gives "a", "" and "b": empty lines count, but a final newline adds none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string TrimBlanks(const std::string& s) {
  const char* space = " \t\r\n";
  size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

std::string ReadFirstLine(const std::string& path) {
  std::string text;
  // The bound covers the whole file, so a larger one gives "" however short its first line.
  if (!ReadTextFile(path, text, 1 << 20)) return {};
  return TrimBlanks(text.substr(0, text.find('\n')));
}

// U+00E4 takes the second branch: 0xE4 >> 6 is 3, giving C3, and the low six bits 0x24 give A4.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace compat
