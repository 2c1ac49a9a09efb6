/*
 * Starts and stops the one SDK instance of the process and hands out its device identity.
 * Initialize clones the callbacks, builds the instance in memory from the allocator hooks and
 * remembers the identity; GetDeviceId reads it, RequestShutdown marks the instance as stopping and
 * cancels user jobs, and Shutdown also destroys it. These four take gStartLock, which is not
 * recursive, so none of them may call another while holding it. InitializeQuorSDK strings them
 * together for a caller that has only a name and a server address.
 */
#include "Quor.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Callback/CallbackBind.h"
#include "CryptLibrary.h"
#include "Log.h"
#include "QuorInstance.h"
#include "RVNSdkReceiver.h"
#include "configuration/Configuration.h"

namespace quor {
namespace {

// Start and stop come from the library's own start and stop; the lock only
// keeps a stray second caller from racing them.
std::mutex gStartLock;
// Tells that a start took place, not that there is an instance: when the instance could not be
// allocated this is true while gInstance is null.
std::atomic<bool> gInitialized{false};
QuorInstance* gInstance = nullptr;
// The instance gets a pointer to this holder, so it must stay in place until the instance is
// destroyed.
UniquePtr<BaseCallback> gHttpHolder;
// Kept across Shutdown so a later start in this process gives the same id.
wchar_t gIdentity[41] = {};
bool gIdentityKnown = false;

// All bits set but the lowest, that is 0xFFFFFFFFFFFFFFFE.
constexpr uint64_t kStatusOperationId = ~uint64_t{1};

void* CrtAllocate(unsigned int size) { return std::malloc(size); }
bool NeverStop(const char*, const char*, const char*, int) { return false; }

// Copies at most room - 1 characters and always ends the text: a record of 128 keeps 127. Null
// gives an empty text. The room must be at least 1.
void CopyCut(char* out, std::size_t room, const char* text) {
  const std::size_t n = text != nullptr ? strnlen(text, room - 1) : 0;
  if (n != 0) std::memcpy(out, text, n);
  out[n] = '\0';
}

// The caller holds gStartLock.
void DestroyInstance() {
  QuorInstance* instance = gInstance;
  gInstance = nullptr;
  if (instance == nullptr) return;
  // The object was built by placement new in memory from _impl::Allocate, so delete would return
  // it to the wrong allocator; it is destroyed by hand and then freed.
  instance->~QuorInstance();  // joins the network threads
  _impl::Free(instance);
}

// Runs when the process exits or the library holding the SDK is unloaded, so
// that no network thread outlives the code it runs.
struct StopAtExit {
  // Declared after the globals above, so it is destroyed before them and Shutdown still finds
  // gHttpHolder alive.
  ~StopAtExit() { Shutdown(); }
} gStopAtExit;

}  // namespace

void ClientParameters::SetName(const char* text) { CopyCut(name, sizeof(name), text); }
void ClientParameters::SetVersion(const char* text) { CopyCut(version, sizeof(version), text); }

SdkSettings::SdkSettings(AllocateFunction allocateHook, FreeFunction releaseHook, uint32_t loops, uint8_t flagByte)
    : allocate(allocateHook), release(releaseHook), flag(flagByte) {
  // The per-loop arrays are filled only up to this count, so it is limited first to keep the loop
  // inside them.
  networkLoops = loops < kMaxLoops ? loops : kMaxLoops;
  for (uint32_t i = 0; i < networkLoops; ++i) {
    threadAffinity[i] = 0xFFFFFFFFu;
    threadPriority[i] = 0;
  }
  enabledServers = 0x3;
  loopSleepMs = 10;
}

const char* GetLanguageCode(int index) {
  static const char* const kCodes[] = {"en", "fr", "de", "it", "pl", "ru", "es"};
  return index >= 0 && index < 7 ? kCodes[index] : "";
}

int Initialize(const ClientParameters& parameters, int languageIndex, const ServerTable& servers,
               const Callback<QuorError, HttpResponseInfo>& httpBinder,
               const Callback<QuorErrorResult, EmptyStatus>& statusBinder, const SdkSettings& settings) {
  std::lock_guard<std::mutex> lock(gStartLock);
  if (gInitialized.load()) return 1;
  // Set before the work below and left set when the instance fails; another start then returns 1
  // until Shutdown clears it.
  gInitialized.store(true);
  _detail::SetAssertHandler(settings.assertHandler);
  // Both hooks or neither, since memory from one must go back through the other.
  if (settings.allocate != nullptr && settings.release != nullptr) {
    _impl::SetAllocatorHooks(settings.allocate, settings.release);  // the first pair stays
  }
  if (!DynamicConfiguration::Initialize()) {
    _detail::Log(_detail::kLogWarning, "Could not create the SDK configuration; its settings keep their defaults");
  }
  // Once per process: a start after Shutdown finds it ready.
  if (!CryptLibrary::IsInitialized()) CryptLibrary::Initialize(&_impl::AllocateTrampoline, &_impl::FreeTrampoline);
  CryptLibrary::RegisterSha1();

  gHttpHolder = httpBinder.Clone();
  UniquePtr<BaseCallback> status = statusBinder.Clone();
  if (status) static_cast<Callback<QuorErrorResult, EmptyStatus>*>(status.get())->SetOperationId(kStatusOperationId);

  void* memory = _impl::Allocate(sizeof(QuorInstance));
  if (memory != nullptr) {
    // A bad_alloc from the constructor ends like a failed allocation: the block goes back, there
    // is no instance, and Initialize still returns 0.
    try {
      gInstance = new (memory) QuorInstance(parameters, languageIndex, servers, settings, std::move(status),
                                            &gHttpHolder, gIdentityKnown ? gIdentity : nullptr);
    } catch (const std::bad_alloc&) {
      _impl::Free(memory);
      gInstance = nullptr;
    }
  }
  if (gInstance == nullptr) {
    _detail::Log(_detail::kLogWarning, "Could not allocate the SDK instance; the device identity is empty");
  } else if (!gIdentityKnown) {
    const auto& text = gInstance->Identity().GetText();
    // Only a full identity is remembered, as the array holds 40 characters and the terminator.
    // With any other length the next start computes it anew.
    if (text.size() == 40) {
      std::wmemcpy(gIdentity, text.data(), 40);
      gIdentity[40] = L'\0';
      gIdentityKnown = true;
    }
  }
  return 0;
}

// Returns an empty string without an instance, and warns only if a start took place.
std::string GetDeviceId() {
  std::lock_guard<std::mutex> lock(gStartLock);
  if (gInstance == nullptr) {
    if (gInitialized.load()) _detail::Log(_detail::kLogWarning, "The SDK has no instance; the device identity is empty");
    return std::string();
  }
  // The identity holds only hexadecimal digits.
  const auto& text = gInstance->Identity().GetText();
  std::string id;
  id.reserve(text.size());
  for (wchar_t c : text) id.push_back(static_cast<char>(c));
  return id;
}

// Leaves the instance and its network threads in place, so GetDeviceId still works afterwards;
// Shutdown ends them.
void RequestShutdown() {
  std::lock_guard<std::mutex> lock(gStartLock);
  if (!gInitialized.load() || gInstance == nullptr) return;
  gInstance->SetState(QuorInstance::kStopping);
  gInstance->Processors().Cancel();
}

void Shutdown() {
  std::lock_guard<std::mutex> lock(gStartLock);
  if (!gInitialized.load()) return;
  if (gInstance != nullptr) {
    gInstance->SetState(QuorInstance::kStopping);
    gInstance->Processors().Cancel();
  }
  // Must come before the holder is reset, because the network threads can use the holder until
  // they are joined here.
  DestroyInstance();
  gHttpHolder.reset();
  DynamicConfiguration::Shutdown();
  _detail::SetAssertHandler(nullptr);
  gInitialized.store(false);
}

RVNSdkReceiver& RVNSdkReceiver::GetInstance() {
  static RVNSdkReceiver instance;
  return instance;
}

void RVNSdkReceiver::OnStatus(uint64_t, QuorErrorResult&, uint32_t, EmptyStatus&) {}
void RVNSdkReceiver::OnHttpResponse(uint64_t, QuorError&, uint32_t, HttpResponseInfo&) {}

std::string InitializeQuorSDK(const char* clientName, const char* rvsServerUrl) {
  ServerTable servers;
  for (ServerSlot& slot : servers.slots) {
    // Every slot gets the same address and port, so whichever servers are enabled lead to one
    // host.
    slot.host.Assign(rvsServerUrl);
    slot.port = 443;
  }
  ClientParameters parameters;
  parameters.SetName(clientName);
  parameters.SetVersion("1.0.0");
  SdkSettings settings(&CrtAllocate, &std::free, 4, 0);
  settings.assertHandler = &NeverStop;

  CallbackBind<Callback<QuorError, HttpResponseInfo>, RVNSdkReceiver> http(&RVNSdkReceiver::OnHttpResponse);
  CallbackBind<Callback<QuorErrorResult, EmptyStatus>, RVNSdkReceiver> status(&RVNSdkReceiver::OnStatus);
  // The result is not needed: on a repeated call it is 1, and GetDeviceId below reads the instance
  // that already exists.
  Initialize(parameters, 0, servers, http, status, settings);
  std::string id = GetDeviceId();
  RequestShutdown();
  return id;
}

}  // namespace quor
