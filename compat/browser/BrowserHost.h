#pragma once
// The browser host: the one interface between the launcher's page host and the
// embedded browser that renders its page off-screen.
//
// Threads. The host runs two threads of its own:
//  - the UI thread: every BrowserClient notification except resource requests
//    and AnswerProcessMessageAtOnce arrives here; bridge replies
//    (Browser::SendProcessMessage) must be sent from here;
//  - the IO thread: resource requests (BrowserClient::OnResourceRequest).
// Other threads reach them with BrowserHost::PostTask. Input, script execution,
// navigation, resize and close may be called from any thread.
//
// The page bridge. HostSettings::bridgeFunctions names the page's window
// functions. They exist only in the main frame of a document of
// HostSettings::pageOrigin (and, when HostSettings::pageUrl is set, at exactly
// that address): another document, a sub-frame or a pop-up has none.
// A page call `window.Name(callback, a1, ..., an)` arrives on the UI thread as
// a ProcessMessage named "Name" whose arguments are [request number, a1..an].
// Request numbers start at 0 with the host and grow by one per call (a call
// without arguments takes one too). Page arguments are converted one level
// deep: strings, whole numbers of 32 bits (Int), other numbers (Double) and
// booleans as they are; an array becomes a list of those (other elements leave
// a null gap, trailing ones are dropped); an object becomes a dictionary of its
// own keys whose values are of those kinds; anything else becomes null.
// The reply is a message whose argument 0 is the same request number; the
// page's stored callback is called with arguments 1..n. Dictionaries reach the
// page without their null and binary entries; lists keep them as null. A reply
// for a call whose document has gone (reload, navigation) reaches nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/Value.h"

namespace compat::browser {

enum class EThreadId { UI, IO };

enum class ELogLevel { Debug, Info, Warning, Error };
using LogFunction = std::function<void(ELogLevel, const std::string&)>;

// Bits of MouseEvent::modifiers and KeyEvent::modifiers.
enum EEventFlags : uint32_t {
  kEventFlagNone = 0,
  kEventFlagShiftDown = 1u << 1,
  kEventFlagControlDown = 1u << 2,
  kEventFlagAltDown = 1u << 3,
  kEventFlagLeftMouseButton = 1u << 4,
  kEventFlagMiddleMouseButton = 1u << 5,
  kEventFlagRightMouseButton = 1u << 6,
};

// Bits of the drag operations a source allows or a target accepts.
enum EDragOperation : uint32_t {
  kDragOperationNone = 0,
  kDragOperationCopy = 1u << 0,
  kDragOperationLink = 1u << 1,
  kDragOperationGeneric = 1u << 2,
  kDragOperationPrivate = 1u << 3,
  kDragOperationMove = 1u << 4,
  kDragOperationDelete = 1u << 5,
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct MouseEvent {
  int x = 0;  // view coordinates
  int y = 0;
  uint32_t modifiers = 0;  // EEventFlags
};

enum class EMouseButton { Left, Middle, Right };

enum class EKeyEventType { RawKeyDown = 0, KeyDown = 1, KeyUp = 2, Char = 3 };

struct KeyEvent {
  EKeyEventType type = EKeyEventType::RawKeyDown;
  uint32_t modifiers = 0;  // EEventFlags
  int windowsKeyCode = 0;  // for Char events the UTF-16 unit when character is 0
  int nativeKeyCode = 0;
  bool isSystemKey = false;
  char16_t character = 0;
  char16_t unmodifiedCharacter = 0;
};

enum class EPaintElement { View, Popup };

enum class ECursorType {
  Pointer,
  Cross,
  Hand,
  IBeam,
  Wait,
  Help,
  Progress,
  Move,
  NotAllowed,
  EastWestResize,
  NorthSouthResize,
  NorthEastSouthWestResize,
  NorthWestSouthEastResize,
  ColumnResize,
  RowResize,
  Grab,
  Grabbing,
  None,
};

// What is being dragged.
struct DragData {
  bool isLink = false;
  bool isFile = false;
  bool isFragment = false;
  std::string linkUrl;
  std::string linkTitle;
  std::string fragmentText;
  std::string fragmentHtml;
  std::vector<std::string> fileNames;
  // The drag image, 32-bit BGRA rows top to bottom; empty when there is none.
  std::vector<uint8_t> imagePixels;
  int imageWidth = 0;
  int imageHeight = 0;
};

struct FrameInfo {
  std::string id;
  bool isMain = false;
};

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct ResourceRequest {
  std::string url;
  std::string method;
  std::vector<HttpHeader> headers;
  std::string resourceType;  // "Document", "Script", "Stylesheet", "Image", "Font", "XHR", ...
  bool isNavigation = false;  // a frame's document
};

// Bytes of a response; shared, never copied on the host's side.
class ResourceBody {
 public:
  ResourceBody() = default;
  // The bytes must outlive the host (data built into the program).
  static ResourceBody FromStatic(const void* data, size_t size);
  static ResourceBody FromBytes(std::vector<uint8_t> bytes);
  static ResourceBody FromString(std::string text);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A response the browser fetched itself for a ResourceResponse::Fetch.
struct FetchedResource {
  bool ok = false;    // false: the request failed; error says why
  std::string error;  // "net::ERR_..." when not ok
  int status = 0;
  std::string statusText;
  std::vector<HttpHeader> headers;
  std::string body;
};

// The answer to one resource request.
struct ResourceResponse {
  enum class EAction {
    Default,  // the browser loads the resource itself
    Respond,  // answered here: status, MIME type, headers and body below
    Fetch,    // the browser loads it; onFetched sees the finished response first
    Cancel,   // the request fails as aborted
  };
  EAction action = EAction::Default;
  int status = 200;
  std::string statusText = "OK";
  std::string mimeType;
  std::vector<HttpHeader> headers;
  ResourceBody body;
  // Fetch: called once on the IO thread. A failed fetch fails the page's
  // request; a successful one is given to the page unchanged.
  std::function<void(const FetchedResource&)> onFetched;

  static ResourceResponse Default() { return {}; }
  static ResourceResponse Respond(std::string mimeType, ResourceBody body, int status = 200,
                                  std::string statusText = "OK");
  static ResourceResponse Fetch(std::function<void(const FetchedResource&)> onFetched);
  static ResourceResponse Cancel();
};

// One bridge message: a page call, or the reply written into it.
struct ProcessMessage {
  explicit ProcessMessage(std::string messageName) : name(std::move(messageName)) {}
  static std::shared_ptr<ProcessMessage> Create(std::string messageName) {
    return std::make_shared<ProcessMessage>(std::move(messageName));
  }
  std::shared_ptr<ProcessMessage> Copy() const { return std::make_shared<ProcessMessage>(*this); }

  std::string name;
  ListValue arguments;
};
using ProcessMessagePtr = std::shared_ptr<ProcessMessage>;

// One browser: the launcher's page, or a pop-up that the page opened.
class Browser {
 public:
  virtual ~Browser() = default;

  // Unique within the host, from 1.
  virtual int GetIdentifier() const = 0;
  bool IsSame(const Browser& other) const { return GetIdentifier() == other.GetIdentifier(); }
  virtual bool IsPopup() const = 0;
  // The address of the main frame's current document ("" before the first).
  virtual std::string GetMainFrameUrl() const = 0;

  // Runs the script in the main frame's document if that document has the
  // bridge (the page origin, not a pop-up); otherwise the script is dropped.
  // Asynchronous, any thread.
  virtual void ExecuteJavaScript(const std::string& script) = 0;
  // Sends a bridge reply to the page. UI thread only: false elsewhere, and
  // false once the browser has closed. True does not mean that a callback ran
  // (the document may have gone meanwhile).
  virtual bool SendProcessMessage(ProcessMessagePtr message) = 0;
  virtual void LoadUrl(const std::string& url) = 0;
  // Closes the browser; BrowserClient::OnBeforeClose follows. Force skips the
  // page's unload handlers.
  virtual void CloseBrowser(bool force) = 0;

  // The view changed size: the host asks BrowserClient::GetViewRect again and
  // repaints.
  virtual void WasResized() = 0;
  // The view is hidden (a minimised or hidden window) or shown again. A
  // hidden page is told so and draws no frames; shown, it paints what it
  // shows now.
  virtual void WasHidden(bool hidden) = 0;
  virtual void SendMouseClickEvent(const MouseEvent& event, EMouseButton button, bool mouseUp, int clickCount) = 0;
  virtual void SendMouseMoveEvent(const MouseEvent& event, bool mouseLeave) = 0;
  // Deltas as a wheel gives them: positive y scrolls up, 120 per notch.
  virtual void SendMouseWheelEvent(const MouseEvent& event, int deltaX, int deltaY) = 0;
  virtual void SendKeyEvent(const KeyEvent& event) = 0;
  virtual void SendFocusEvent(bool focus) = 0;
  virtual void SendCaptureLostEvent() = 0;

  // Drag and drop into the page, and the end of a drag that the page started.
  virtual void DragTargetDragEnter(const DragData& data, const MouseEvent& event, uint32_t allowedOps) = 0;
  virtual void DragTargetDragOver(const MouseEvent& event, uint32_t allowedOps) = 0;
  virtual void DragTargetDragLeave() = 0;
  virtual void DragTargetDrop(const MouseEvent& event) = 0;
  virtual void DragSourceEndedAt(int x, int y, uint32_t operation) = 0;
  virtual void DragSourceSystemDragEnded() = 0;
};
using BrowserPtr = std::shared_ptr<Browser>;

enum class EDecision { Proceed, Cancel };

// The launcher's handlers for one browser and the pop-ups it opens. Every
// notification has a default that does what a browser does unattended.
class BrowserClient {
 public:
  virtual ~BrowserClient() = default;

  // Life span (UI thread).
  virtual void OnAfterCreated(const BrowserPtr& /*browser*/) {}
  virtual void OnBeforeClose(const BrowserPtr& /*browser*/) {}

  // The bridge (UI thread). A context is the main frame's document of the page
  // origin: created when it gets the bridge functions, released when it goes.
  virtual void OnScriptContextCreated(const BrowserPtr& /*browser*/, const FrameInfo& /*frame*/) {}
  virtual void OnScriptContextReleased(const BrowserPtr& /*browser*/, const FrameInfo& /*frame*/) {}
  virtual void OnProcessMessageReceived(const BrowserPtr& /*browser*/, ProcessMessagePtr /*message*/) {}
  // A page call offered where it arrives, before it goes to the UI thread
  // (the DevTools host asks on its pipe thread, the fake on its page thread;
  // one call of a browser at a time). True: the message now holds the reply,
  // which the host sends to the page at once, and OnProcessMessageReceived is
  // not called for it. Asked only while no earlier message of that page
  // waits for the UI thread, so calls still run in the order made; a reply
  // answered here may reach the page before that of an earlier call.
  virtual bool AnswerProcessMessageAtOnce(const BrowserPtr& /*browser*/, ProcessMessage& /*message*/) {
    return false;
  }

  // Navigation of any frame, redirects included (UI thread).
  virtual EDecision OnBeforeBrowse(const BrowserPtr& /*browser*/, const FrameInfo& /*frame*/,
                                   const std::string& /*url*/, bool /*isRedirect*/) {
    return EDecision::Proceed;
  }
  // A frame's document failed to load; errorCode is the network error (-105
  // name not resolved, ...), errorText its name ("net::ERR_NAME_NOT_RESOLVED").
  // The returned HTML, if any, is shown in that frame under the failed URL.
  virtual std::optional<std::string> OnLoadError(const BrowserPtr& /*browser*/, const FrameInfo& /*frame*/,
                                                 int /*errorCode*/, const std::string& /*errorText*/,
                                                 const std::string& /*failedUrl*/) {
    return std::nullopt;
  }

  // Every resource request of every frame (IO thread).
  virtual ResourceResponse OnResourceRequest(const BrowserPtr& /*browser*/, const FrameInfo& /*frame*/,
                                             const ResourceRequest& /*request*/) {
    return ResourceResponse::Default();
  }

  // Rendering (UI thread). Without a view rectangle the host uses 800 x 600.
  virtual bool GetViewRect(const BrowserPtr& /*browser*/, Rect& /*rect*/) { return false; }
  // bgra: width x height x 4 bytes, rows top to bottom, valid during the call.
  virtual void OnPaint(const BrowserPtr& /*browser*/, EPaintElement /*element*/, const std::vector<Rect>& /*dirty*/,
                       const uint8_t* /*bgra*/, int /*width*/, int /*height*/) {}
  virtual void OnPopupShow(const BrowserPtr& /*browser*/, bool /*show*/) {}
  virtual void OnPopupSize(const BrowserPtr& /*browser*/, const Rect& /*rect*/) {}
  virtual void OnCursorChange(const BrowserPtr& /*browser*/, ECursorType /*cursor*/) {}
  // The page starts dragging something out of itself, at (x, y) in view
  // coordinates; the DevTools host gives no drag image. False abandons the drag.
  virtual bool StartDragging(const BrowserPtr& /*browser*/, const DragData& /*data*/, uint32_t /*allowedOps*/,
                             int /*x*/, int /*y*/) {
    return false;
  }
  virtual void UpdateDragCursor(const BrowserPtr& /*browser*/, uint32_t /*operation*/) {}
  // A drag from outside enters the page (DragTargetDragEnter); Cancel refuses
  // it. The page's own drag, taken back in after StartDragging, is not asked about.
  virtual EDecision OnDragEnter(const BrowserPtr& /*browser*/, const DragData& /*data*/, uint32_t /*allowedOps*/) {
    return EDecision::Proceed;
  }
};

// Process-wide notifications.
class HostHandler {
 public:
  virtual ~HostHandler() = default;
  // Once, on the UI thread, when the host is ready for CreateBrowser.
  virtual void OnContextInitialized() {}
};

struct HostSettings {
  // The browser program; empty: "chromium" on PATH. Only the devtools host uses it.
  std::string browserPath;
  // The profile folder; empty: a fresh private folder, removed at Stop.
  std::string cachePath;
  // Where a fresh profile folder is made; empty: $TMPDIR, else /tmp.
  std::string tempRoot;
  // The page bridge's window functions.
  std::vector<std::string> bridgeFunctions;
  // The origin whose main-frame documents get the bridge ("file://" for file
  // addresses, else scheme://host[:port]).
  std::string pageOrigin = "file://";
  // The page's own address: when set, only the main-frame document at exactly
  // this address (a fragment aside) gets the bridge; another document of the
  // same origin has none.
  std::string pageUrl;
  bool softwareRendering = false;
  bool disableWebGL = true;
  // Lets the page's main document (of a file address) read any origin.
  bool universalAccessFromFileUrls = false;
  // Further command-line switches for the browser, "name" or "name=value".
  std::vector<std::string> switches;
  std::chrono::milliseconds startTimeout{30000};
  // A page that has had no frame this long after its screencast started or
  // its document changed is asked for one again, each time waiting twice as
  // long (up to 30 s).
  std::chrono::milliseconds frameTimeout{2000};
  // Where the browser's own diagnostics go; empty: nowhere.
  std::string browserLogFile;
  LogFunction log;
};

struct BrowserSettings {
  int windowlessFrameRate = 30;  // at most this many paints a second
  // The character set of text responses that name none; empty: the browser's default.
  std::string defaultEncoding;
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;

  // Starts the host's threads and the browser; HostHandler::OnContextInitialized
  // follows on the UI thread. False (with a reason in error) when the browser
  // does not come up; nothing is left running then.
  virtual bool Start(const HostSettings& settings, std::shared_ptr<HostHandler> handler, std::string* error) = 0;
  // Ends every browser (no OnBeforeClose follows), the browser program and
  // the host's threads, which first run what was posted to them. No
  // notification arrives after it returns. Called on one of the host's own
  // threads it does nothing, since those cannot join themselves.
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;

  // False when the host is not running (the task is dropped).
  virtual bool PostTask(EThreadId thread, std::function<void()> task) = 0;
  virtual bool CurrentlyOn(EThreadId thread) const = 0;

  // Creates a browser showing url; BrowserClient::OnAfterCreated follows on
  // the UI thread. Any thread; false when the host is not running.
  virtual bool CreateBrowser(const std::string& url, const BrowserSettings& settings,
                             std::shared_ptr<BrowserClient> client) = 0;
};

// The host that drives Chromium over its DevTools pipe.
std::unique_ptr<BrowserHost> CreateDevToolsBrowserHost();

// scheme://host[:port] of an address, "file://" for file addresses, "" when
// the address has no scheme; what HostSettings::pageOrigin is compared with.
std::string OriginOf(const std::string& url);

}  // namespace compat::browser
