#pragma once
// The library's file layer. Paths are UTF-8. int results are 0 on success or
// the system's error number; 22 for a missing buffer or a zero size.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "ChunkerFileData.h"
#include "TesselcoreExport.h"

namespace Rovanel {
namespace RVNFile {

// Owns one open file. A copy takes the reattempt counter and no file (it is
// closed), so no file is ever closed twice.
class TESSELCORE_API ScopedFileHandle {
 public:
  ScopedFileHandle();
  ~ScopedFileHandle();
  ScopedFileHandle(const ScopedFileHandle& other);
  ScopedFileHandle& operator=(const ScopedFileHandle& other);

  // Closes any open file and returns the slot for an fopen-style call.
  FILE** Init();
  int Close();
  FILE* GetHandle() const { return file_; }
  bool IsOpen() const { return file_ != nullptr; }
  unsigned GetReattempts() const { return reattempts_; }
  void SetReattempts(unsigned count) { reattempts_ = count; }

 private:
  FILE* file_;
  unsigned reattempts_;
};

TESSELCORE_API int OpenFile(const char* path, const char* mode, ScopedFileHandle& handle);
TESSELCORE_API int Write(ScopedFileHandle& handle, const void* data, unsigned size);
// 1 when the end of the file came before size bytes.
TESSELCORE_API int Read(ScopedFileHandle& handle, void* buffer, unsigned size);
TESSELCORE_API int Seek(ScopedFileHandle& handle, unsigned long long offset);
TESSELCORE_API int GetFileSize(const char* path, unsigned long long& size);
TESSELCORE_API int FileRead(const char* path, void* buffer, unsigned size);
// An empty file leaves the record untouched.
TESSELCORE_API int ReadFileContents(const char* path, ChunkerFileData* data);
// The bool has no effect.
TESSELCORE_API int FileWrite(const char* path, const void* data, unsigned size, const char* mode, bool unused);
// Writes path + ".tmp", flushes it to disk and swaps it in; the old content
// waits as path + ".alt" until the new one is in place.
TESSELCORE_API int WriteFileSafely(const char* path, void* data, unsigned size);
TESSELCORE_API int CreateDirectories(const char* path);
TESSELCORE_API int FileCopy(const char* source, const char* target);
TESSELCORE_API int FileDelete(const char* path);
// Replaces the target only once the source is in its place; across file
// systems the file is copied and the source deleted.
TESSELCORE_API int FileMove(const char* source, const char* target);

// The one join for names from outside (a service reply, a pack, the page):
// folder + "/" + name with '/' separators. Refuses (22, nothing touched) an
// empty name, an absolute name or drive prefix, a "." or ".." part and a NUL
// byte. Writes the path and its NUL into out and its size into needed; when out
// is null or smaller than needed the result is ERANGE and out is untouched.
TESSELCORE_API int JoinCheckedPathInto(std::string_view folder, std::string_view name, char* out, size_t outSize,
                                       size_t& needed);

// The checked join into a string. Inline, so the string is made by the
// caller's own allocator: a host with its own allocation hooks frees only what
// it allocated.
inline int JoinCheckedPath(std::string_view folder, std::string_view name, std::string& out) {
  size_t needed = 0;
  int result = JoinCheckedPathInto(folder, name, nullptr, 0, needed);
  if (result != ERANGE) return result;
  std::string joined(needed, '\0');
  result = JoinCheckedPathInto(folder, name, joined.data(), joined.size(), needed);
  if (result != 0) return result;
  joined.resize(needed - 1);
  out = std::move(joined);
  return 0;
}

}  // namespace RVNFile

// False for a null name or one holding any of : * ? " < > |
TESSELCORE_API bool ValidateFileName(const char* name, bool showMessage);
// The 16-byte MD5 of data; false when outSize is below 16 or size is 0xFFFFFFFF.
TESSELCORE_API bool CalculateSHA128(const unsigned char* data, unsigned size, unsigned char* out, unsigned outSize);

}  // namespace Rovanel
