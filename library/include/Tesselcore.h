#pragma once
// Start and stop of the content library, its allocator hooks and version text.

#include <cstdint>

#include "TesselcoreExport.h"

namespace Rovanel {

// The host's allocator. The byte count is 32 bits wide, as the interface was
// defined; larger requests fail.
typedef void* (*AllocFunction)(unsigned int size);
typedef void (*FreeFunction)(void* pointer);

// Starts the library: logging and hooks, network set-up, the user session, the
// product manager and the task manager, in that order. Null hooks keep the
// current ones (malloc and free at first); a null session identifier keeps the
// current one.
TESSELCORE_API void Initialize(uint64_t defaultProductId, const char* clientName, const char* clientVersion,
                               AllocFunction allocate, FreeFunction release, const char* sessionId);

// Before Initialize: the folder where the library keeps its own state (the
// install state, the file-hash cache, the user entitlements, the staging
// folder) in place of the program's folder, which still holds RVNCfg.cfg. A
// program that runs beside another one of the same folder (the reporter beside
// the launcher that crashed) gives one of its own, so that its stop saves
// nothing over the other's files. Null or empty: the program's folder.
TESSELCORE_API void SetStateFolder(const char* folder);

// Stops everything Initialize started, in the reverse order; safe to call twice.
TESSELCORE_API void Shutdown();

// Installs the hooks, creates the logger and logs the library's version. The two
// texts are accepted and not used.
TESSELCORE_API void InitializeLogging(const char* clientName, const char* clientVersion, AllocFunction allocate,
                                      FreeFunction release);
TESSELCORE_API void ShutdownLogging();

// "major.minor.patch", then "/" and the suffix when it is not empty. An output
// buffer too small for the text and its NUL receives the empty string.
TESSELCORE_API void GetVersionString(unsigned major, unsigned minor, unsigned patch, const char* suffix, char* out,
                                     unsigned outSize);

}  // namespace Rovanel
