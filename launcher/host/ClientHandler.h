#pragma once
// The browser's client object: the launcher's half of the page bridge. A page
// call arrives on the browser's UI thread, is answered at once by the call
// table or handed to the session thread's queue, and its reply always leaves
// from the UI thread to the page that asked. In the other direction native
// code runs the page's CPP_* callbacks as scripts in the main frame, kept
// until the browser exists.
//
// One instance per process (CreateInstance, GetInstance, ReleaseInstance).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/BrowserHost.h"
#include "games/ExtensionRequest.h"
#include "games/PageClient.h"
#include "host/ExtensionCall.h"

class GameManager;
struct LauncherServices;

class ClientHandler final : public compat::browser::BrowserClient,
                            public PageClient,
                            public std::enable_shared_from_this<ClientHandler> {
 public:
  struct Settings {
    compat::browser::BrowserHost* host = nullptr;
    LauncherServices* services = nullptr;
    GameManager* games = nullptr;
    // RVNManager::QueueRequest.
    std::function<void(const ExtensionRequest& request)> queueRequest;
    // IsCountryCodeReady, and the session thread's pending legal documents.
    std::function<bool()> countryCodeReady;
    std::function<void()> clearPendingLegalDocs;
    // Seconds since 1970; null: the system clock.
    std::function<int64_t()> now;
    // The page's resource provider (IO thread); null: the browser loads them.
    std::function<compat::browser::ResourceResponse(const compat::browser::ResourceRequest& request)> resources;
  };

  // Makes the instance when there is none (a second call does nothing) and
  // registers it as the game management's page client.
  static void CreateInstance(Settings settings);
  // Null before CreateInstance and after ReleaseInstance.
  static std::shared_ptr<ClientHandler> GetInstance();
  // At shutdown, on the UI thread: closes the browsers, then drops the instance.
  static void ReleaseInstance();

  // ---- the bridge (UI thread unless said otherwise) ----
  bool HandleExtensionRequest(const ExtensionRequest& request, bool countAsPageActivity) override;
  // The reply of a queued call: posted to the UI thread (any thread).
  void SendExtensionReply(const std::shared_ptr<ExtensionMessage>& message) override;
  // Sends a finished reply to the page that asked (UI thread).
  void SendReplyToPage(const compat::browser::ProcessMessagePtr& message);
  // The call table: true when the call was answered here (the list holds the
  // reply), false when it must be queued (the list is unchanged).
  bool ExecuteExtensionCall(int number, compat::browser::ListValue& arguments);

  // ---- page scripts (any thread) ----
  void ExecuteJavaScript(const std::string& script);
  void FlushPendingJavaScript() override;

  // ---- the CPP_* callbacks ----
  void NotifyGameStateChange(uint64_t product, const std::string& state) override;
  void NotifyConnectionStateChange(const std::string& state) override;
  void NotifyOptionalContentBranchStateChange(uint64_t branch, bool installed) override;
  void NotifyError(uint64_t product, const std::string& key, bool showModal, const std::string& extendedCode,
                   bool returnToLogin) override;
  void NotifyOperationFinished(uint64_t product, const std::string& operation, bool success,
                               const std::string& resultJson) override;
  void ConfirmLaunch(uint64_t product);
  void ConfirmUninstall(uint64_t product, const std::string& title, bool canUninstall, bool closeAfter);
  void NotifyInstallRequest(uint64_t product, const std::string& name) override;
  void NotifyDependencyStart(uint64_t product, uint64_t dependency, const std::string& name, uint32_t number,
                             uint32_t total);
  void NotifyDependencyEnd(uint64_t product, uint64_t dependency);
  void NotifyHardwareInfoUpdated(bool success);
  void NotifyDiagnosticTestProgress(uint32_t done, uint32_t total);
  void NotifyDiagnosticTestComplete(bool success);
  void NotifyClientVisibility(const std::string& state);
  void NotifyClientWindowState(const std::string& state);

  // ---- browser notifications (UI thread) ----
  void OnAfterCreated(const compat::browser::BrowserPtr& browser) override;
  void OnBeforeClose(const compat::browser::BrowserPtr& browser) override;
  void OnScriptContextReleased(const compat::browser::BrowserPtr& browser,
                               const compat::browser::FrameInfo& frame) override;
  void OnProcessMessageReceived(const compat::browser::BrowserPtr& browser,
                                compat::browser::ProcessMessagePtr message) override;
  compat::browser::ResourceResponse OnResourceRequest(const compat::browser::BrowserPtr& browser,
                                                      const compat::browser::FrameInfo& frame,
                                                      const compat::browser::ResourceRequest& request) override;

  // Closes the main and the secondary browser and forgets the reply routes.
  void CloseBrowsers();
  compat::browser::BrowserPtr GetMainBrowser() const;
  size_t ReplyRouteCount() const { return routes_.size(); }  // UI thread
  std::vector<std::string> PendingScripts() const;
  const ExtensionCallContext& CallContext() const { return context_; }

  explicit ClientHandler(Settings settings);
  ~ClientHandler() override;

 private:
  struct ReplyRoute {
    int32_t number;
    compat::browser::BrowserPtr browser;
  };
  int64_t Now() const;
  void CountPageActivity(int number);
  bool PostToUi(std::function<void()> task);

  Settings settings_;
  ExtensionCallContext context_;

  // Guards the pending scripts and the replacement of the browser references.
  mutable std::mutex mutex_;
  std::vector<std::string> pendingScripts_;
  compat::browser::BrowserPtr mainBrowser_;
  compat::browser::BrowserPtr secondaryBrowser_;

  // UI thread only.
  std::deque<ReplyRoute> routes_;
  int64_t uiReadyTime_ = 0;
  bool sessionStarted_ = false;
};
