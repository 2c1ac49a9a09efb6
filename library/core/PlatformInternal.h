#pragma once
// Library-internal parts of the platform layer.

#include <cstdint>
#include <cstdio>
#include <string>

namespace Rovanel {

// fopen by UTF-8 path; the result is 0 or errno.
int PlatformOpenFile(FILE** out, const char* path, const char* mode);
// Last write time in 100-ns units since 1601-01-01 UTC (the Windows file time).
int PlatformGetFileLastWriteTime(const char* path, uint64_t& time);
// Creates the file when missing and sets its length to size without writing data.
int PlatformSetFileSize(const char* path, uint64_t size, uint64_t& position);

// Text conversions at the Windows interface, kept as pure functions. Invalid
// sequences become U+FFFD, as the Windows converters do.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);
// The wide form of a path handed to Windows: 240 units or more get '\'
// separators and the "\\?\" prefix (unless it is already there).
std::u16string ToWideLongPath(const std::string& utf8Path);

// Tests act inside a recursive delete: hook sees each sub-folder's name after
// it was found to be a folder and before it is entered. Null removes it.
void SetTreeWalkHookForTesting(void (*hook)(const char* name));

// Tests may point the executable's folder elsewhere; empty restores the real one.
void SetExecutableDirectoryForTesting(const std::string& folder);

}  // namespace Rovanel
