#pragma once
// The library's operating-system layer. Paths are UTF-8; either separator is
// accepted; paths returned use '/' and folders end with '/'. Functions with an
// int result give 0 on success, else the system's error number (22 for invalid
// arguments).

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
// Recursive deletion removes symbolic links themselves and never follows them.
TESSELCORE_API int PlatformDeleteDirectory(const char* path, bool recursive);
// Appends the files below path (relative, '/'-separated), breadth-first.
// Symbolic links to folders are not descended.
TESSELCORE_API int PlatformGetAllFilesInDirectory(const char* path, std::vector<std::string>& files);
TESSELCORE_API void PlatformGetExecutableDirectory(char* out, unsigned size);
TESSELCORE_API void PlatformGetUniqueMachineGUID(unsigned char out[16]);
TESSELCORE_API int PlatformGetCurrentLocalTime(char* out, unsigned size);
TESSELCORE_API int PlatformGetCurrentUTCTime(char* out, unsigned size);
TESSELCORE_API int PlatformGetCurrentWorkingDirectory(char* out, unsigned size);
TESSELCORE_API void PlatformGetAbsolutePath(const char* in, char* out, unsigned size);
TESSELCORE_API void PlatformExpandEnvironmentVariables(const char* in, char* out, unsigned size);
TESSELCORE_API void PlatformResolvePath(const char* in, char* out, unsigned size);

}  // namespace Rovanel
