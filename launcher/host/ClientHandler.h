#pragma once
// The browser's client object: the launcher's half of the page bridge. A page
// call arrives on the browser's UI thread, is answered at once by the call
// table or handed to the session thread's queue, and its reply always leaves
// from the UI thread to the page that asked. In the other direction native
// code runs the page's CPP_* callbacks as scripts in the main frame, kept
// until the browser exists.
//
// One instance per process (CreateInstance, GetInstance, ReleaseInstance).

#include <atomic>
#include <cstdint>
#include <optional>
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

// The render target of the active view widget: what the browser's frames,
// pop-up, cursor and drag image go to. The widget registers it and clears it
// before it goes; every call may come from the browser's UI thread.
class BrowserView {
 public:
  virtual ~BrowserView() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void Paint(compat::browser::EPaintElement element, const std::vector<compat::browser::Rect>& dirty,
                     const uint8_t* bgra, int width, int height) = 0;
  virtual void ShowPopup(bool show) = 0;
  virtual void SetPopupPosition(int x, int y) = 0;
  virtual void SetCursor(compat::browser::ECursorType cursor) = 0;
  // 32-bit BGRA pixels; x and y in view coordinates.
  virtual void SetDragImage(const std::vector<uint8_t>& pixels, int x, int y, int width, int height) = 0;
  virtual void ShowDragImage(bool show) = 0;
  virtual void MoveDragImage(int x, int y) = 0;
};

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
    // What the page calls reach of the application (kept by the caller).
    PageApplication* application = nullptr;
    // Seconds since 1970; null: the system clock (Tests replace it).
    std::function<int64_t()> now;
    // The page's resource provider (IO thread); null: the browser loads them.
    std::function<compat::browser::ResourceResponse(const compat::browser::ResourceRequest& request)> resources;
    // The page's own document: the one address the main frame may show.
    std::string pageUrl = "file:///index.html";
    // The built-in web-site, services, accounts and mods origins.
    std::string siteOrigin = "https://www.quorin.net/";
    std::string servicesOrigin = "https://services.quorin.net/";
    std::string accountsOrigin = "https://accounts.quorin.net/";
    std::string modsOrigin = "https://mods.quorin.net/";
    // The launcher's configuration reader over RVNCfg.cfg: false when the
    // file was not read; a key that is not there reads as empty.
    std::function<bool(std::function<std::string(const std::string& key)>& read)> readConfig;
    // Qt's desktop services: opens an address in the system's browser.
    std::function<void(const std::string& url)> openExternal;
  };

  // Makes the instance when there is none (a second call does nothing) and
  // registers it as the game management's page client.
  static void CreateInstance(Settings settings);
  // Null before CreateInstance and after ReleaseInstance.
  static std::shared_ptr<ClientHandler> GetInstance();
  // At shutdown, on the UI thread: closes the browsers, then drops the instance.
  static void ReleaseInstance();
  // The session object's game manager, made after the handler; set before
  // the browser starts, so no page call reads it while it changes.
  void SetGameManager(GameManager* games);

  // ---- the bridge (UI thread unless said otherwise) ----
  bool HandleExtensionRequest(const ExtensionRequest& request, bool countAsPageActivity) override;
  // The reply of a queued call: posted to the UI thread (any thread).
  void SendExtensionReply(const std::shared_ptr<ExtensionMessage>& message) override;
  // Sends a finished reply to the page that asked (UI thread).
  void SendReplyToPage(const compat::browser::ProcessMessagePtr& message);
  // The call table: true when the call was answered here (the list holds the
  // reply), false when it must be queued (the list is unchanged).
  bool ExecuteExtensionCall(int number, compat::browser::ListValue& arguments);
  // The host's thread that received a page call (any thread): the calls that
  // only read the games are answered there, unless a writer holds the games.
  bool AnswerProcessMessageAtOnce(const compat::browser::BrowserPtr& browser,
                                  compat::browser::ProcessMessage& message) override;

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
  void NotifyDependencyStart(uint64_t product, uint64_t dependency, const std::string& name, int number,
                             int total) override;
  void NotifyDependencyEnd(uint64_t product, uint64_t dependency) override;
  void NotifyHardwareInfoUpdated(bool success) override;
  void NotifyDiagnosticTestProgress(uint32_t done, uint32_t total) override;
  void NotifyDiagnosticTestComplete(bool success) override;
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

  // ---- the client's other handlers ----
  compat::browser::EDecision OnBeforeBrowse(const compat::browser::BrowserPtr& browser,
                                            const compat::browser::FrameInfo& frame, const std::string& url,
                                            bool isRedirect) override;
  std::optional<std::string> OnLoadError(const compat::browser::BrowserPtr& browser,
                                         const compat::browser::FrameInfo& frame, int errorCode,
                                         const std::string& errorText, const std::string& failedUrl) override;
  compat::browser::EDecision OnDragEnter(const compat::browser::BrowserPtr& browser,
                                         const compat::browser::DragData& data, uint32_t allowedOps) override;
  bool StartDragging(const compat::browser::BrowserPtr& browser, const compat::browser::DragData& data,
                     uint32_t allowedOps, int x, int y) override;
  bool GetViewRect(const compat::browser::BrowserPtr& browser, compat::browser::Rect& rect) override;
  void OnPaint(const compat::browser::BrowserPtr& browser, compat::browser::EPaintElement element,
               const std::vector<compat::browser::Rect>& dirty, const uint8_t* bgra, int width, int height) override;
  void OnPopupShow(const compat::browser::BrowserPtr& browser, bool show) override;
  void OnPopupSize(const compat::browser::BrowserPtr& browser, const compat::browser::Rect& rect) override;
  void OnCursorChange(const compat::browser::BrowserPtr& browser, compat::browser::ECursorType cursor) override;

  // The address list: the four origins, then RVNCfg.cfg's replacements.
  void LoadUrlWhitelist();
  bool IsUrlWhitelisted(const std::string& url) const;
  std::string SiteOrigin() const;
  std::string ServicesOrigin() const;
  std::string AccountsOrigin() const;
  std::string ModsOrigin() const;

  // ---- input from the view widgets (Qt thread); nothing before the browser ----
  void SendMouseClick(int x, int y, bool left, bool right, bool released, int clickCount, int qtModifiers);
  void SendMouseMove(int x, int y, bool leaves, int qtModifiers);
  void SendMouseWheel(int x, int y, int deltaX, int deltaY, int qtModifiers);
  void SendKeyDown(int windowsKeyCode, int qtModifiers);
  void SendKeyChar(int windowsKeyCode, int qtModifiers);
  void SendKeyUp(int windowsKeyCode, int qtModifiers);
  void SendFocus(bool focused);
  // Qt's shift, control and alt bits as the browser's event flags.
  static uint32_t EventFlagsFromQt(int qtModifiers);

  // The active view widget registers its target (null: none).
  void SetView(std::shared_ptr<BrowserView> view);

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

  std::shared_ptr<BrowserView> view_;
  std::shared_ptr<compat::browser::DragData> dragData_;
  std::vector<std::string> whitelist_;
  std::string origins_[4];
  std::atomic<bool> leftHeld_{false};
  std::atomic<bool> rightHeld_{false};

  // UI thread only.
  std::deque<ReplyRoute> routes_;
  // The daily-session rule, also counted by calls answered on the host's pipe thread.
  std::mutex activityMutex_;
  int64_t uiReadyTime_ = 0;
  bool sessionStarted_ = false;
};
