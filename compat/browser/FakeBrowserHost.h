#pragma once
// An in-process browser host for unit tests of the page host and of game
// management. It keeps the interface's rules (threads, bridge numbering and
// conversions, documents that come and go, the page origin) and replaces the
// browser with a scripted page that a test drives:
//
//   auto host = std::make_unique<FakeBrowserHost>();
//   host->Start(settings, handler, &error);
//   host->CreateBrowser("file:///index.html", {}, client);   // loads through the client
//   auto page = host->WaitForBrowser(1);
//   page->PageCall("ClientExtensionGetLanguage", {}, [](const ListValue& reply) { ... });
//
// The page's side runs on a thread of its own, like a renderer: page calls,
// reply delivery, script execution and script handlers all run there.

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "browser/BrowserHost.h"
#include "browser/TaskThread.h"

namespace compat::browser {

class FakeBrowserHost;

// One input call the page received, as recorded by the fake.
struct FakeInputEvent {
  enum class EKind {
    MouseClick, MouseMove, MouseWheel, Key, Focus, CaptureLost, Resized, Hidden,
    DragEnter, DragOver, DragLeave, Drop, DragSourceEnded, SystemDragEnded,
  };
  EKind kind = EKind::MouseMove;
  MouseEvent mouse;
  EMouseButton button = EMouseButton::Left;
  bool mouseUp = false;
  int clickCount = 0;
  bool mouseLeave = false;
  int deltaX = 0;
  int deltaY = 0;
  KeyEvent key;
  bool focus = false;
  bool hidden = false;
  uint32_t operations = 0;
  DragData drag;
};

// What became of one simulated resource request.
struct FakeLoadResult {
  bool served = false;  // the page got a response
  bool cancelled = false;
  int status = 0;
  std::string mimeType;
  std::string body;
};

class FakeBrowser final : public Browser, public std::enable_shared_from_this<FakeBrowser> {
 public:
  using Callback = std::function<void(const ListValue& arguments)>;
  using ScriptHandler = std::function<void(FakeBrowser& page, const std::string& script)>;

  FakeBrowser(FakeBrowserHost* host, int id, bool popup, std::shared_ptr<BrowserClient> client);

  // Browser
  int GetIdentifier() const override { return id_; }
  bool IsPopup() const override { return popup_; }
  std::string GetMainFrameUrl() const override;
  void ExecuteJavaScript(const std::string& script) override;
  bool SendProcessMessage(ProcessMessagePtr message) override;
  void LoadUrl(const std::string& url) override;
  void CloseBrowser(bool force) override;
  void WasResized() override;
  void WasHidden(bool hidden) override;
  void SendMouseClickEvent(const MouseEvent& event, EMouseButton button, bool mouseUp, int clickCount) override;
  void SendMouseMoveEvent(const MouseEvent& event, bool mouseLeave) override;
  void SendMouseWheelEvent(const MouseEvent& event, int deltaX, int deltaY) override;
  void SendKeyEvent(const KeyEvent& event) override;
  void SendFocusEvent(bool focus) override;
  void SendCaptureLostEvent() override;
  void DragTargetDragEnter(const DragData& data, const MouseEvent& event, uint32_t allowedOps) override;
  void DragTargetDragOver(const MouseEvent& event, uint32_t allowedOps) override;
  void DragTargetDragLeave() override;
  void DragTargetDrop(const MouseEvent& event) override;
  void DragSourceEndedAt(int x, int y, uint32_t operation) override;
  void DragSourceSystemDragEnded() override;

  // ---- The scripted page (any thread; the work runs on the page thread) ----

  // The page calls window[name](callback, arguments...). The arguments go
  // through the bridge's one-level conversion. Nothing happens when the
  // current document has no bridge or the name is not a bridge function.
  void PageCall(const std::string& name, ListValue arguments, Callback callback);
  // window[name]() with no arguments at all: no callback is kept.
  void PageCallWithoutArguments(const std::string& name);
  // A navigation the page starts itself (a link, location.href).
  void Navigate(const std::string& url);
  void Reload();
  // A sub-frame of the main frame loads url (it never gets the bridge).
  void LoadSubframe(const std::string& url);
  // window.open(url): a pop-up browser is created for it.
  void OpenPopup(const std::string& url);
  // A resource request of the current document; the future is ready when the
  // request has been answered.
  std::future<FakeLoadResult> RequestResource(const std::string& url, const std::string& resourceType);

  // Rendering, as the browser would report it.
  void Paint(EPaintElement element, int width, int height, uint32_t bgraPixel);
  void ShowPopupWidget(bool show, const Rect& rect);
  void ChangeCursor(ECursorType cursor);
  // The page starts a drag; the future holds what StartDragging answered.
  std::future<bool> BeginDrag(const DragData& data, uint32_t allowedOps, int x, int y);

  // Runs for every script that reaches a document of the page origin.
  void SetScriptHandler(ScriptHandler handler);

  // ---- What the page saw (any thread) ----
  std::vector<std::string> ExecutedScripts() const;
  std::vector<FakeInputEvent> InputEvents() const;
  // The body of the main frame's current document (an error page included).
  std::string DocumentBody() const;
  bool HasBridge() const;
  bool IsClosed() const;
  // Navigations that the client cancelled.
  std::vector<std::string> CancelledNavigations() const;

 private:
  friend class FakeBrowserHost;
  struct Pending {
    uint64_t document;
    Callback callback;
  };
  struct Load {
    std::string url;
    FrameInfo frame;
    std::shared_ptr<std::promise<FakeLoadResult>> done;
    std::string resourceType;
  };

  bool PostPage(std::function<void()> task);
  bool PostUi(std::function<void()> task);
  void RecordInput(FakeInputEvent event);
  void StartLoad(Load load);                   // UI thread: the navigation decision
  void RequestOnIo(Load load, bool navigate);  // IO thread: the resource decision
  void Commit(const Load& load, std::string body);  // page thread
  void ReleaseDocument();                      // page thread
  void SendCall(ProcessMessagePtr message);    // page thread
  void DeliverReply(const ListValue& reply);   // page thread
  void FinishLoad(const Load& load, FakeLoadResult result);

  FakeBrowserHost* const host_;
  const int id_;
  const bool popup_;
  const std::shared_ptr<BrowserClient> client_;
  std::atomic<bool> closed_{false};
  // Calls handed to the UI thread and not yet received there.
  std::atomic<int> uiBacklog_{0};

  // Page thread only.
  uint64_t document_ = 0;
  bool bridge_ = false;
  std::map<int32_t, Pending> pending_;
  ScriptHandler scriptHandler_;

  mutable std::mutex mutex_;  // guards what tests read
  std::string url_;
  std::string body_;
  std::vector<std::string> scripts_;
  std::vector<FakeInputEvent> input_;
  std::vector<std::string> cancelled_;
  bool hasBridge_ = false;
};

class FakeBrowserHost final : public BrowserHost {
 public:
  FakeBrowserHost();
  ~FakeBrowserHost() override;

  bool Start(const HostSettings& settings, std::shared_ptr<HostHandler> handler, std::string* error) override;
  void Stop() override;
  bool IsRunning() const override;
  bool PostTask(EThreadId thread, std::function<void()> task) override;
  bool CurrentlyOn(EThreadId thread) const override;
  bool CreateBrowser(const std::string& url, const BrowserSettings& settings,
                     std::shared_ptr<BrowserClient> client) override;

  // ---- Test controls ----
  // The next Start fails with this reason.
  void FailNextStart(std::string reason);
  // What the browser would find when it loads an address itself (Default and
  // Fetch answers); any other address fails as not found.
  void SetNetworkResource(const std::string& url, std::string mimeType, std::string body);
  // The browser with this identifier once it exists, else null after the time-out.
  std::shared_ptr<FakeBrowser> WaitForBrowser(int id, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::shared_ptr<FakeBrowser>> Browsers() const;
  // Returns when the UI, IO and page threads have nothing left to run.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  friend class FakeBrowser;
  struct NetworkEntry {
    std::string mimeType;
    std::string body;
  };
  bool PostCounted(TaskThread& thread, std::function<void()> task);
  std::shared_ptr<FakeBrowser> AddBrowser(bool popup, std::shared_ptr<BrowserClient> client);
  bool IsBridgeFunction(const std::string& name) const;
  int32_t NextRequestNumber() { return nextRequest_.fetch_add(1); }
  const std::string& PageOrigin() const { return settings_.pageOrigin; }
  const std::string& PageUrl() const { return settings_.pageUrl; }
  std::optional<NetworkEntry> Network(const std::string& url) const;

  std::unique_ptr<TaskThread> ui_;
  std::unique_ptr<TaskThread> io_;
  std::unique_ptr<TaskThread> page_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> posted_{0};
  std::atomic<int32_t> nextRequest_{0};
  HostSettings settings_;
  std::set<std::string> bridgeNames_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::shared_ptr<FakeBrowser>> browsers_;
  int nextBrowserId_ = 1;
  std::string failNextStart_;
  std::map<std::string, NetworkEntry> network_;
};

}  // namespace compat::browser
