#pragma once
// The library's operating-system layer. Paths are UTF-8; either separator is
// accepted; paths returned use '/' and folders end with '/'. Functions with an
// int result give 0 on success, else the system's error number (22 for invalid
// arguments).

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "TesselcoreExport.h"

namespace Rovanel {

TESSELCORE_API int PlatformGetFileSize(const char* path, uint64_t& size);
TESSELCORE_API bool PlatformPathExists(const char* path);
// An existing folder counts as success.
TESSELCORE_API int PlatformCreateDirectory(const char* path);
// Never replaces an existing target (callers delete it first).
TESSELCORE_API int PlatformRenameFile(const char* from, const char* to);
TESSELCORE_API int PlatformDeleteFile(const char* path);
// Recursive deletion removes symbolic links themselves and never follows them,
// also when one is swapped in while it runs; it refuses the root folder.
TESSELCORE_API int PlatformDeleteDirectory(const char* path, bool recursive);

// Hands the files below path (relative, '/'-separated), breadth-first, one at a
// time to visit; symbolic links to folders are not descended. When visit returns
// false the walk stops with ECANCELED.
typedef bool (*PlatformFileVisitor)(const char* name, unsigned length, void* context);
TESSELCORE_API int PlatformVisitFilesInDirectory(const char* path, PlatformFileVisitor visit, void* context);

// Appends the files below path, as PlatformVisitFilesInDirectory finds them.
// Inline, so the names are made by the caller's own allocator: a host with its
// own allocation hooks frees only what it allocated.
inline int PlatformGetAllFilesInDirectory(const char* path, std::vector<std::string>& files) {
  struct Sink {
    std::vector<std::string>& files;
    bool outOfMemory;
  } sink{files, false};
  int result = PlatformVisitFilesInDirectory(
      path,
      [](const char* name, unsigned length, void* context) noexcept {
        Sink& to = *static_cast<Sink*>(context);
        try {
          to.files.emplace_back(name, length);
          return true;
        } catch (...) {
          to.outOfMemory = true;
          return false;
        }
      },
      &sink);
  return sink.outOfMemory ? ENOMEM : result;
}
TESSELCORE_API void PlatformGetExecutableDirectory(char* out, unsigned size);
TESSELCORE_API void PlatformGetUniqueMachineGUID(unsigned char out[16]);
TESSELCORE_API int PlatformGetCurrentLocalTime(char* out, unsigned size);
TESSELCORE_API int PlatformGetCurrentUTCTime(char* out, unsigned size);
TESSELCORE_API int PlatformGetCurrentWorkingDirectory(char* out, unsigned size);
TESSELCORE_API void PlatformGetAbsolutePath(const char* in, char* out, unsigned size);
TESSELCORE_API void PlatformExpandEnvironmentVariables(const char* in, char* out, unsigned size);
TESSELCORE_API void PlatformResolvePath(const char* in, char* out, unsigned size);

}  // namespace Rovanel
