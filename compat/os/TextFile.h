#pragma once
// Small file reads for the stand-ins. They use the C library only: the
// C++ streams and std::filesystem build their strings inside the C++ runtime,
// with the process's allocator, while the content library frees its strings
// through its own hooks; mixing the two would corrupt a host's heap.

#include <cstdint>
#include <string>
#include <vector>

namespace compat {

// The whole file; false when it cannot be read (out is then empty).
bool ReadTextFile(const std::string& path, std::string& out, size_t limit = 64 * 1024 * 1024);
// The lines of a text, without their "\n" (and a "\r" before it).
std::vector<std::string> SplitLines(const std::string& text);
// The names in a folder, sorted, without "." and ".."; empty when unreadable.
std::vector<std::string> ListFolder(const std::string& path);
// a + "/" + b, without doubling a slash that a already ends with.
std::string JoinPath(const std::string& a, const std::string& b);
// The text without blanks, tabs and line ends at either end.
std::string TrimBlanks(const std::string& s);
// The first line of a small file (a sysfs value), trimmed; empty when unreadable.
std::string ReadFirstLine(const std::string& path);
// One code point appended as UTF-8.
void AppendUtf8(uint32_t cp, std::string& out);

}  // namespace compat
