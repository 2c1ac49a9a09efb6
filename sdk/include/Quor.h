#pragma once
// Start and stop of the service SDK: the records handed to it, its entry points
// and the start-up the content library runs.

#include <cstdint>
#include <string>

#include "Callback/Callback.h"
#include "FixedText.h"
#include "impl/memory/UniquePtrFactory.h"

namespace quor {

// The server slots; the services they stand for are not named here.
enum class QuorServer : int { Count = 12 };

struct ClientParameters {
  char name[128] = {};
  char version[32] = {};
  FixedText<255> details;
  FixedText<32> detailsA;
  FixedText<32> detailsB;
  uint32_t valueA = 0;
  uint32_t valueB = 0;
  FixedText<88> detailsC;

  // Both texts are cut to fit (127 and 31 characters).
  void SetName(const char* text);
  void SetVersion(const char* text);
};

struct ServerSlot {
  FixedText<255> host;  // may carry "http://" or "https://" and a path
  uint16_t port = 0;
};

struct ServerTable {
  ServerSlot slots[static_cast<int>(QuorServer::Count)];
};

struct SdkSettings {
  static constexpr uint32_t kMaxLoops = 32;

  // Every entry up to the loop count gets its default; slots 0 and 1 enabled.
  SdkSettings(AllocateFunction allocate, FreeFunction release, uint32_t loops, uint8_t flag);

  AllocateFunction allocate = nullptr;
  FreeFunction release = nullptr;
  uint16_t enabledServers = 0;  // one bit per server slot
  AssertHandler assertHandler = nullptr;
  uint32_t networkLoops = 0;
  uint32_t threadAffinity[kMaxLoops] = {};
  int32_t threadPriority[kMaxLoops] = {};
  uint32_t loopSleepMs = 10;
  uint16_t socketVersion = 0;  // 0: no socket start-up
  FixedText<255> text;
  uint8_t flag = 0;
};

// 0 when this call started the SDK, 1 when it was running already (and then
// nothing changes).
int Initialize(const ClientParameters& parameters, int languageIndex, const ServerTable& servers,
               const Callback<QuorError, HttpResponseInfo>& httpBinder,
               const Callback<QuorErrorResult, EmptyStatus>& statusBinder, const SdkSettings& settings);

// 40 upper-case hexadecimal digits; empty when the SDK has no instance.
std::string GetDeviceId();

// Marks the instance as stopping and cancels its user jobs; the network
// threads go on.
void RequestShutdown();

// Stops the network threads and waits for them, then frees the instance, so
// that the process may unload the SDK or exit with none of its threads
// running. The device identity is kept: a later Initialize in the same
// process gives the same one without reading the hardware again.
void Shutdown();

// "en", "fr", "de", "it", "pl", "ru", "es" for 0 to 6; "" otherwise.
const char* GetLanguageCode(int index);

// The SDK's own log: 0 Critical, 1 Warning, 2 Info, 3 Debug, 4 Trace. Nothing
// is logged until the host sets a sink.
using LogSink = void (*)(int level, const char* message);
void SetLogSink(LogSink sink);

// The content library's start of the SDK: every server slot on the RVS host
// and port 443, client version "1.0.0", malloc and free, 4 network loops, an
// assertion handler that never stops, and do-nothing binders. Returns the
// device identifier (empty when the SDK has no instance; the caller decides
// what stands in for it) and leaves the instance stopping with its threads
// idle until Shutdown.
std::string InitializeQuorSDK(const char* clientName, const char* rvsServerUrl);

}  // namespace quor
