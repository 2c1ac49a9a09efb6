#pragma once
// What the game management asks of the page's browser client (the bridge's
// ClientHandler): the page callbacks it runs, the replies it sends and the
// requests it takes. The bridge implements it; while no browser client
// exists the slot is empty and nothing is sent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct ExtensionRequest;
class ExtensionMessage;

class PageClient {
 public:
  virtual ~PageClient() = default;

  // CPP_GameStateChangeCallback (product, state name).
  virtual void NotifyGameStateChange(uint64_t product, const std::string& state) = 0;
  // CPP_OperationFinishedCallback (product, operation name, success, result JSON).
  virtual void NotifyOperationFinished(uint64_t product, const std::string& operation, bool success,
                                       const std::string& resultJson) = 0;
  // CPP_NotifyErrorCallback; the key loses a leading "rvn." on the way.
  virtual void NotifyError(uint64_t product, const std::string& key, bool showModal,
                           const std::string& extendedCode, bool returnToLogin) = 0;
  // CPP_OptionalContentBranchStateChangeCallback (branch, installed).
  virtual void NotifyOptionalContentBranchStateChange(uint64_t branch, bool installed) = 0;
  // CPP_ConnectionStateChangeCallback ("online" or "offline").
  virtual void NotifyConnectionStateChange(const std::string& state) = 0;
  // CPP_InstallRequestCallback (product, product name): an install link.
  virtual void NotifyInstallRequest(uint64_t product, const std::string& name) = 0;

  // Runs a request the launcher built itself (it is queued for the session
  // thread when it must wait for the library).
  virtual bool HandleExtensionRequest(const ExtensionRequest& request, bool countAsPageActivity) = 0;
  // Posts the reply of a queued request to the browser's UI thread.
  virtual void SendExtensionReply(const std::shared_ptr<ExtensionMessage>& message) = 0;
  // Runs the page scripts queued before the browser existed.
  virtual void FlushPendingJavaScript() = 0;

  // The dependency installs of a launch: (product, dependency, name, position
  // from 1, count), then (product, dependency) when it is done.
  virtual void NotifyDependencyStart(uint64_t /*product*/, uint64_t /*dependency*/, const std::string& /*name*/,
                                     int /*position*/, int /*count*/) {}
  virtual void NotifyDependencyEnd(uint64_t /*product*/, uint64_t /*dependency*/) {}

  // CPP_HardwareInfoUpdatedCallback: a hardware survey ended (true when it
  // found a graphics adapter).
  virtual void NotifyHardwareInfoUpdated(bool /*success*/) {}
  // CPP_DiagnosticTestProgress (steps done, all steps) and
  // CPP_DiagnosticTestComplete (true when the report was written).
  virtual void NotifyDiagnosticTestProgress(uint32_t /*done*/, uint32_t /*total*/) {}
  virtual void NotifyDiagnosticTestComplete(bool /*success*/) {}
};

// The browser client of the moment, set when it is made and cleared before
// it goes.
class PageClientSlot {
 public:
  PageClient* Get() const { return client_.load(); }
  void Set(PageClient* client) { client_.store(client); }

 private:
  std::atomic<PageClient*> client_{nullptr};
};
