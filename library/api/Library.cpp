// The library's start and stop sequence.

#include <cstdio>
#include <string>

#include "Logger.h"
#include "ProductManager.h"
#include "Tesselcore.h"
#include "core/Caught.h"
#include "core/Allocator.h"
#include "core/TextCopy.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

// The version suffix of the logged version line; it is never set.
const char kVersionSuffix[] = "";

}  // namespace

void GetVersionString(unsigned major, unsigned minor, unsigned patch, const char* suffix, char* out,
                      unsigned outSize) try {
  if (out == nullptr || outSize == 0) return;
  char text[64];
  int n = std::snprintf(text, sizeof(text), "%u.%u.%u", major, minor, patch);
  std::string version(text, n > 0 ? static_cast<size_t>(n) : 0);
  if (suffix != nullptr && suffix[0] != '\0') {
    version += '/';
    version += suffix;
  }
  CopyTextBounded(version, out, outSize);
} catch (...) {
  LogCaught("Get Version String");
  CopyTextBounded("", 0, out, outSize);
}

void InitializeLogging(const char*, const char*, AllocFunction allocate, FreeFunction release) {
  SetAllocatorHooks(allocate, release);
  Logger::Initialize();
  char version[256];
  GetVersionString(1, 17, 1, kVersionSuffix, version, sizeof(version));
  Logger::Log("Tesselcore Version", version, Logger::Info, 0);
}

void ShutdownLogging() { Logger::ShutDown(); }

void Initialize(uint64_t defaultProductId, const char* clientName, const char* clientVersion, AllocFunction allocate,
                FreeFunction release, const char* sessionId) try {
  // 1. Logging and the allocator hooks.
  InitializeLogging(clientName, clientVersion, allocate, release);

  // 2. Network set-up: server configuration, libcurl, the SDK and the device
  // fingerprint; a given session identifier becomes the current one.
  InitializeNetwork(clientName, sessionId);
  if (sessionId != nullptr) SetSessionId(sessionId);

  // 3. The signed-in user's record.
  UserSession::CreateInstance();

  // 4. The product manager: default product, request headers, install state.
  ProductManager::Initialize(defaultProductId, clientName, clientVersion);

  // 5. The task manager and its two threads, when none exists.
  RVNTaskManager::CreateInstance();
} catch (...) {
  Logger::Log("Tesselcore", "The library did not start completely", Logger::Critical);
}

void Shutdown() try {
  // 1. Every task aborted, the task threads stopped, the task manager freed.
  RVNTaskManager::DestroyInstance();

  // 2. The install state saved, the product manager freed.
  ProductManager::ShutDown();

  // 3. The user session.
  UserSession::DestroyInstance();

  // 4. The network layer.
  ShutdownNetwork();

  // 5. The logger, last.
  Logger::ShutDown();
} catch (...) {
  Logger::Log("Tesselcore", "The library did not stop cleanly", Logger::Critical);
}

}  // namespace Rovanel
