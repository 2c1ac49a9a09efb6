// The browser client's handlers besides the bridge: navigation and its
// address list, load-error pages, drags, frames for the view widget and the
// widget's input.

#include <cctype>

#include "Logger.h"
#include "host/ClientHandler.h"

using compat::browser::BrowserPtr;
using compat::browser::DragData;
using compat::browser::EDecision;
using compat::browser::EPaintElement;
using compat::browser::FrameInfo;
using compat::browser::KeyEvent;
using compat::browser::MouseEvent;
using compat::browser::Rect;
using Rovanel::Logger;

namespace {

// This is a drag-operation bit, although the left-button event flag below has the same number.
// OnDragEnter compares the whole mask with it, so the two must not be swapped.
constexpr uint32_t kMove = compat::browser::kDragOperationMove;                                    // 16
// Every drag that StartDragging accepts uses this one mask for enter, over and source-ended, in
// place of the operations the host reports: 16 | 4 = 20.
constexpr uint32_t kMoveAndGeneric = kMove | compat::browser::kDragOperationGeneric;              // 20
constexpr uint32_t kLeftButton = compat::browser::kEventFlagLeftMouseButton;                       // 16
constexpr uint32_t kRightButton = compat::browser::kEventFlagRightMouseButton;                     // 64

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a&<b" becomes "a&amp;&lt;b". Both quote signs are covered too.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The scheme of an address, lower-cased; "" when it has none.
std::string SchemeOf(const std::string& url) {
  // Only the text before the first colon counts. A colon at position 0 leaves no scheme, so ":x"
  // gives "".
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    // One character outside this set means the text before the colon is no scheme at all: "/a:b"
    // gives "". The cast is needed because isalnum and tolower are undefined for negative char
    // values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

// Compares the whole name, so "httpfoo" is not a web scheme. It expects the lower-cased result of
// SchemeOf.
bool IsWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

// ---- the address list ----

void ClientHandler::LoadUrlWhitelist() {
  // The order site, services, accounts, mods is shared with the keys below and with the indexes in
  // the four origin getters. A change to one must be made in all of them.
  std::string origins[4] = {settings_.siteOrigin, settings_.servicesOrigin, settings_.accountsOrigin,
                            settings_.modsOrigin};
  std::function<std::string(const std::string&)> read;
  // readConfig both returns success and fills in the reader. If it is unset, returns false or
  // leaves the reader empty, all four origins stay as the settings gave them.
  if (settings_.readConfig && settings_.readConfig(read) && read) {
    const char* keys[4] = {"QWADataUrl:", "RVSUrl:", "AccountsUrl:", "ModsUrl:"};
    for (int i = 0; i < 4; ++i) {
      std::string value = read(keys[i]);
      if (!value.empty()) origins[i] = value;
    }
  }
  // Taken only now, so the configuration callbacks above run without mutex_ held.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < 4; ++i) {
    origins_[i] = origins[i];
    whitelist_.push_back(origins[i]);
  }
}

bool ClientHandler::IsUrlWhitelisted(const std::string& url) const {
  // Only web addresses are listed, compared as scheme, host and port: an
  // origin written with or without its trailing "/" is the same one, and a
  // host that merely ends like a listed one is another.
  const std::string origin = compat::browser::OriginOf(url);
  // An address without an origin is refused here; otherwise it could compare equal to a list entry
  // that has none either.
  if (!IsWebScheme(SchemeOf(url)) || origin.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& entry : whitelist_) {
    // The entry's own scheme is checked as well, so an empty or non-web entry matches nothing.
    if (IsWebScheme(SchemeOf(entry)) && compat::browser::OriginOf(entry) == origin) return true;
  }
  return false;
}

// Returns a copy made under the lock. Until LoadUrlWhitelist has filled origins_, the value from
// the settings is used; the three getters below follow the same pattern.
std::string ClientHandler::SiteOrigin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return origins_[0].empty() ? settings_.siteOrigin : origins_[0];
}
std::string ClientHandler::ServicesOrigin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return origins_[1].empty() ? settings_.servicesOrigin : origins_[1];
}
std::string ClientHandler::AccountsOrigin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return origins_[2].empty() ? settings_.accountsOrigin : origins_[2];
}
std::string ClientHandler::ModsOrigin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return origins_[3].empty() ? settings_.modsOrigin : origins_[3];
}

// ---- navigation and load errors ----

EDecision ClientHandler::OnBeforeBrowse(const BrowserPtr& browser, const FrameInfo& frame, const std::string& url,
                                        bool /*isRedirect*/) {
  const std::string scheme = SchemeOf(url);
  const bool web = IsWebScheme(scheme);
  // A null browser counts as the page, not as a pop-up, so the stricter rule applies to it. A
  // pop-up's main frame skips this block and is judged like an inner frame.
  if (frame.isMain && !(browser && browser->IsPopup())) {
    // The page's frame holds its own document and nothing else: whatever it
    // would show instead (a link of outside content, a redirect) would get
    // the page's calls. A web address goes to the system's browser.
    if (url.substr(0, url.find('#')) == settings_.pageUrl) return EDecision::Proceed;
    if (web) {
      // The whitelist does not decide whether the address is opened, only how the log line ends.
      // The page's own navigation is cancelled in both cases.
      if (settings_.openExternal) settings_.openExternal(url);
      Logger::Log(("Requested URL " + url + (IsUrlWhitelisted(url) ? " is opened in the system's browser."
                                                                    : " is not whitelisted."))
                      .c_str(),
                  Logger::Warning);
    } else {
      Logger::Log(("Refused navigation of the page to " + url).c_str(), Logger::Warning);
    }
    return EDecision::Cancel;
  }
  // Frames inside the page and pop-ups: their own blank or inline documents,
  // and the listed web origins; nothing of theirs opens desktop windows.
  if (scheme == "about" || (web && IsUrlWhitelisted(url))) return EDecision::Proceed;
  Logger::Log(("Refused navigation of a frame to " + url).c_str(), Logger::Warning);
  return EDecision::Cancel;
}

std::optional<std::string> ClientHandler::OnLoadError(const BrowserPtr& /*browser*/, const FrameInfo& /*frame*/,
                                                      int errorCode, const std::string& errorText,
                                                      const std::string& failedUrl) {
  // An aborted load gets no replacement page.
  if (errorCode == -3) return std::nullopt;  // aborted
  // Address and error text are escaped because they may hold markup: "a&b" is shown as written
  // instead of being parsed.
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " + EscapeHtml(failedUrl) + " with error " +
         EscapeHtml(errorText) + " (" + std::to_string(errorCode) + ").</h2></body></html>";
}

// ---- drags ----

EDecision ClientHandler::OnDragEnter(const BrowserPtr& /*browser*/, const DragData& /*data*/, uint32_t allowedOps) {
  // An equality test, not a bit test: exactly 16 proceeds, while 20 (move and generic) is
  // cancelled. The dragged data plays no part.
  return allowedOps == kMove ? EDecision::Proceed : EDecision::Cancel;
}

bool ClientHandler::StartDragging(const BrowserPtr& browser, const DragData& data, uint32_t /*allowedOps*/, int x,
                                  int y) {
  // Refused before anything is stored, so a file or link drag leaves dragData_ and the view as
  // they were.
  if (data.isFile || data.isLink) return false;
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
    // A kept copy marks the drag as running: SendMouseMove and SendMouseClick look at dragData_ to
    // decide whether to send drag events as well.
    dragData_ = std::make_shared<DragData>(data);
  }
  // The host reports the drag in view coordinates already. A browser that
  // gives no drag image still has the page's own drag to show (the page
  // moves its placeholder), so such a drag goes on without one.
  if (view && !data.imagePixels.empty()) {
    // The image is set before it is shown. Later moves and the final hide test imagePixels again,
    // so a drag without an image never touches the view.
    view->SetDragImage(data.imagePixels, x, y, data.imageWidth, data.imageHeight);
    view->ShowDragImage(true);
  }
  // The browser gets its own drag back as a drop target, with the left button marked as held.
  MouseEvent event{x, y, kLeftButton};
  browser->DragTargetDragEnter(data, event, kMoveAndGeneric);
  return true;
}

// ---- frames for the view ----

bool ClientHandler::GetViewRect(const BrowserPtr& /*browser*/, Rect& rect) {
  // The pointer is copied under the lock and used after it. The copy keeps the view alive if
  // SetView replaces it meanwhile, and no view code runs with mutex_ held. The handlers below do
  // the same.
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
  }
  // Without a view, rect is left untouched and false is returned.
  if (!view) return false;
  rect = Rect{0, 0, view->Width(), view->Height()};
  return true;
}

void ClientHandler::OnPaint(const BrowserPtr& /*browser*/, EPaintElement element, const std::vector<Rect>& dirty,
                            const uint8_t* bgra, int width, int height) {
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
  }
  // A frame that arrives while no view is set is dropped, not kept for later.
  if (view) view->Paint(element, dirty, bgra, width, height);
}

void ClientHandler::OnPopupShow(const BrowserPtr& /*browser*/, bool show) {
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
  }
  if (view) view->ShowPopup(show);
}

void ClientHandler::OnPopupSize(const BrowserPtr& /*browser*/, const Rect& rect) {
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
  }
  // Only the position is passed on; the width and height in rect are not.
  if (view) view->SetPopupPosition(rect.x, rect.y);
}

void ClientHandler::OnCursorChange(const BrowserPtr& /*browser*/, compat::browser::ECursorType cursor) {
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
  }
  if (view) view->SetCursor(cursor);
}

// May be called while frames arrive. After a null view the paint, popup and cursor handlers do
// nothing.
void ClientHandler::SetView(std::shared_ptr<BrowserView> view) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_ = std::move(view);
}

// ---- input ----

uint32_t ClientHandler::EventFlagsFromQt(int qtModifiers) {
  // Moves bits 25 to 27 down to 0 to 2, masks off higher ones and doubles the result. Control,
  // 0x04000000, becomes 2 and then 4.
  return ((static_cast<uint32_t>(qtModifiers) >> 25) & 7u) * 2u;
}

void ClientHandler::SendMouseClick(int x, int y, bool left, bool right, bool released, int clickCount,
                                   int qtModifiers) {
  if (!left && !right) return;
  BrowserPtr browser = GetMainBrowser();
  if (!browser) return;
  MouseEvent event{x, y, EventFlagsFromQt(qtModifiers)};
  // The flag is set on a release as well as on a press, so the released button is still marked in
  // its own event.
  if (left) event.modifiers |= kLeftButton;
  if (right) event.modifiers |= kRightButton;
  // With both buttons given, one event is sent, for the right button, though it carries both
  // flags.
  browser->SendMouseClickEvent(event, right ? compat::browser::EMouseButton::Right : compat::browser::EMouseButton::Left,
                               released, clickCount);
  std::shared_ptr<DragData> drag;
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drag = dragData_;
    view = view_;
  }
  // A drop needs a left release, an earlier left press and a running drag. leftHeld_ must be read
  // here, before it is updated at the end of the method.
  if (left && released && leftHeld_.load() && drag) {
    // The target side gets its drop first, then the source side is told that the drag ended.
    browser->DragTargetDrop(event);
    browser->DragSourceEndedAt(x, y, kMoveAndGeneric);
    browser->DragSourceSystemDragEnded();
    if (view && !drag->imagePixels.empty()) view->ShowDragImage(false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the drag for the other input methods: the next SendMouseMove is a plain move again.
    dragData_.reset();
  }
  if (left) leftHeld_.store(!released);
  if (right) rightHeld_.store(!released);
}

void ClientHandler::SendMouseMove(int x, int y, bool leaves, int qtModifiers) {
  BrowserPtr browser = GetMainBrowser();
  if (!browser) return;
  MouseEvent event{x, y, EventFlagsFromQt(qtModifiers)};
  // Qt's keyboard modifiers hold no buttons, so these come from what SendMouseClick remembered.
  // Control with the left button held gives 4 | 16 = 20.
  if (leftHeld_.load()) event.modifiers |= kLeftButton;
  if (rightHeld_.load()) event.modifiers |= kRightButton;
  browser->SendMouseMoveEvent(event, leaves);
  std::shared_ptr<DragData> drag;
  std::shared_ptr<BrowserView> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drag = dragData_;
    view = view_;
  }
  if (drag) {
    // Sent after the plain move, with the same event, while StartDragging's data is still stored.
    browser->DragTargetDragOver(event, kMoveAndGeneric);
    if (view && !drag->imagePixels.empty()) view->MoveDragImage(x, y);
  }
}

void ClientHandler::SendMouseWheel(int x, int y, int deltaX, int deltaY, int qtModifiers) {
  if (BrowserPtr browser = GetMainBrowser()) {
    browser->SendMouseWheelEvent(MouseEvent{x, y, EventFlagsFromQt(qtModifiers)}, deltaX, deltaY);
  }
}

namespace {

// The shared path of the three key methods. A null browser, as before the page exists, drops the
// key.
void SendKey(const BrowserPtr& browser, compat::browser::EKeyEventType type, int code, int qtModifiers) {
  if (!browser) return;
  KeyEvent event;
  event.type = type;
  event.windowsKeyCode = code;
  event.modifiers = ClientHandler::EventFlagsFromQt(qtModifiers);
  browser->SendKeyEvent(event);
}

}  // namespace

// Sends no character; text input needs a separate SendKeyChar call.
void ClientHandler::SendKeyDown(int code, int qtModifiers) {
  SendKey(GetMainBrowser(), compat::browser::EKeyEventType::RawKeyDown, code, qtModifiers);
}

void ClientHandler::SendKeyChar(int code, int qtModifiers) {
  SendKey(GetMainBrowser(), compat::browser::EKeyEventType::Char, code, qtModifiers);
}

void ClientHandler::SendKeyUp(int code, int qtModifiers) {
  SendKey(GetMainBrowser(), compat::browser::EKeyEventType::KeyUp, code, qtModifiers);
}

void ClientHandler::SendFocus(bool focused) {
  BrowserPtr browser = GetMainBrowser();
  if (!browser) return;
  browser->SendFocusEvent(focused);
  // Losing focus also ends any mouse capture, so the page does not go on waiting for a release it
  // may never get.
  if (!focused) browser->SendCaptureLostEvent();
}
