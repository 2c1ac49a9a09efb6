// Input to a page: mouse, keys and focus as the protocol's input events, and
// drags in both directions (the browser's intercepted drags out of the page,
// the view's drags into it).

#include <algorithm>

#include "browser/DevToolsBrowser.h"
#include "browser/DevToolsCore.h"
#include "browser/Json.h"

namespace compat::browser {

namespace {

// The protocol's modifier bits: Alt 1, Control 2, Meta 4, Shift 8.
int CdpModifiers(uint32_t flags) {
  // Flags with no bit here are dropped, and no flag yields Meta. Control and Shift together give 2
  // | 8 = 10.
  int m = 0;
  if (flags & kEventFlagAltDown) m |= 1;
  if (flags & kEventFlagControlDown) m |= 2;
  if (flags & kEventFlagShiftDown) m |= 8;
  return m;
}

// The protocol's held-button bits: left 1, right 2, middle 4.
int CdpButtons(uint32_t flags) {
  // The bits must stay the same as in ButtonBit, because SendMouseClickEvent adds and removes
  // single buttons in this mask. Left and middle held give 1 | 4 = 5.
  int b = 0;
  if (flags & kEventFlagLeftMouseButton) b |= 1;
  if (flags & kEventFlagRightMouseButton) b |= 2;
  if (flags & kEventFlagMiddleMouseButton) b |= 4;
  return b;
}

// The protocol's name for the button; a value outside the three cases falls out of the switch and
// is sent as "none".
const char* ButtonName(EMouseButton button) {
  switch (button) {
    case EMouseButton::Left: return "left";
    case EMouseButton::Middle: return "middle";
    case EMouseButton::Right: return "right";
  }
  return "none";
}

// The bit of one button, in the numbering of CdpButtons. The 0 for another value leaves a mask
// unchanged, whether it is added or taken out.
int ButtonBit(EMouseButton button) {
  switch (button) {
    case EMouseButton::Left: return 1;
    case EMouseButton::Right: return 2;
    case EMouseButton::Middle: return 4;
  }
  return 0;
}

// The DOM key and code of a Windows virtual-key code, for the keys a launcher
// page reacts to; others get neither and the page sees only the key code.
void DomKey(int vk, bool shift, std::string& key, std::string& code) {
  // On no match key and code are left untouched, so the caller must pass them in empty to tell
  // that nothing was found.
  struct Named {
    int vk;
    const char* key;
    const char* code;
  };
  // Shift, Control and Alt are named as the left-hand keys, since the codes 16, 17 and 18 do not
  // say which side was pressed.
  static const Named kNamed[] = {
      {8, "Backspace", "Backspace"}, {9, "Tab", "Tab"},           {13, "Enter", "Enter"},
      {16, "Shift", "ShiftLeft"},    {17, "Control", "ControlLeft"}, {18, "Alt", "AltLeft"},
      {27, "Escape", "Escape"},      {32, " ", "Space"},          {33, "PageUp", "PageUp"},
      {34, "PageDown", "PageDown"},  {35, "End", "End"},          {36, "Home", "Home"},
      {37, "ArrowLeft", "ArrowLeft"}, {38, "ArrowUp", "ArrowUp"}, {39, "ArrowRight", "ArrowRight"},
      {40, "ArrowDown", "ArrowDown"}, {45, "Insert", "Insert"},   {46, "Delete", "Delete"},
  };
  for (const Named& n : kNamed) {
    if (n.vk == vk) {
      key = n.key;
      code = n.code;
      return;
    }
  }
  // Virtual-key codes of letters are the capital ASCII letters, so without shift the key is moved
  // to lower case: 65 gives 65 - 65 + 97 = 97, "a". The code names the key itself and stays "KeyA"
  // either way.
  if (vk >= 'A' && vk <= 'Z') {
    key = std::string(1, static_cast<char>(shift ? vk : vk - 'A' + 'a'));
    code = std::string("Key") + static_cast<char>(vk);
  } else if (vk >= '0' && vk <= '9') {
    key = std::string(1, static_cast<char>(vk));
    code = std::string("Digit") + static_cast<char>(vk);
  } else if (vk >= 112 && vk <= 123) {
    // The function keys run from 112 to 123, so 112 gives "F1" and 123 gives "F12"; key and code
    // are the same word.
    key = "F" + std::to_string(vk - 111);
    code = key;
  }
}

// Encodes one UTF-16 unit as one to three bytes. A single unit ends at 0xFFFF, so the four-byte
// form is not needed. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
std::string Utf16UnitToUtf8(char16_t c) {
  std::string out;
  uint32_t cp = c;
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // half a pair cannot be typed alone
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

}  // namespace

// Sends a press or a release and records where it happened. The position and the press count are
// kept under inputMutex_, which OnDragIntercepted also takes to read the position as a pair.
void DevToolsBrowser::SendMouseClickEvent(const MouseEvent& event, EMouseButton button, bool mouseUp, int clickCount) {
  int count = clickCount;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    lastX_ = event.x;
    lastY_ = event.y;
    // The view passes 0 for a release; the page needs the press's count to see a click.
    if (mouseUp && count == 0) count = lastPressCount_;
    // At least 1 is kept, so a later release that passes 0 takes over a real count: after a double
    // click's press with 2, its release goes out with 2 as well.
    if (!mouseUp) lastPressCount_ = std::max(1, clickCount);
  }
  // The mask must show the buttons as they are after this event, whether or not the view's flags
  // already do. Releasing left with left and right still flagged gives 3 & ~1 = 2; pressing left
  // with no flag set gives 1.
  int buttons = CdpButtons(event.modifiers);
  if (mouseUp) buttons &= ~ButtonBit(button);
  else buttons |= ButtonBit(button);
  DictionaryValue params;
  params.SetString("type", mouseUp ? "mouseReleased" : "mousePressed");
  params.SetInt("x", event.x);
  params.SetInt("y", event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  params.SetString("button", ButtonName(button));
  params.SetInt("buttons", buttons);
  params.SetInt("clickCount", count);
  Send("Input.dispatchMouseEvent", params);
}

void DevToolsBrowser::SendMouseMoveEvent(const MouseEvent& event, bool mouseLeave) {
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    // On leaving, the event's own position is still what is kept, not the -1 sent to the page, so
    // a drag reported afterwards starts from a real point.
    lastX_ = event.x;
    lastY_ = event.y;
  }
  DictionaryValue params;
  params.SetString("type", "mouseMoved");
  // Leaving is a move outside the view, which ends every hover in the page.
  params.SetInt("x", mouseLeave ? -1 : event.x);
  params.SetInt("y", mouseLeave ? -1 : event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  // A move with a button held names that button, or the page never sees a drag begin.
  const char* held = "none";
  // The protocol takes one name only, so left goes before right and right before middle. The mask
  // below still carries all of them: left and right held give "left" with 3.
  if (event.modifiers & kEventFlagLeftMouseButton) held = "left";
  else if (event.modifiers & kEventFlagRightMouseButton) held = "right";
  else if (event.modifiers & kEventFlagMiddleMouseButton) held = "middle";
  params.SetString("button", held);
  params.SetInt("buttons", CdpButtons(event.modifiers));
  Send("Input.dispatchMouseEvent", params);
}

// Leaves the kept position alone; only clicks and moves record where a drag would start.
void DevToolsBrowser::SendMouseWheelEvent(const MouseEvent& event, int deltaX, int deltaY) {
  DictionaryValue params;
  params.SetString("type", "mouseWheel");
  params.SetInt("x", event.x);
  params.SetInt("y", event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  // A wheel's positive delta scrolls up (and left); the page's delta is the other way round.
  params.SetDouble("deltaX", -static_cast<double>(deltaX));
  // The cast comes before the minus, so even the lowest int can be negated without overflow. A
  // delta of 120 is sent as -120.
  params.SetDouble("deltaY", -static_cast<double>(deltaY));
  Send("Input.dispatchMouseEvent", params);
}

// Turns one key event into one protocol event. The type decides which text goes along: a Char
// needs some, a KeyDown takes it if it has a character, and RawKeyDown and KeyUp carry none.
void DevToolsBrowser::SendKeyEvent(const KeyEvent& event) {
  DictionaryValue params;
  std::string key, code;
  DomKey(event.windowsKeyCode, (event.modifiers & kEventFlagShiftDown) != 0, key, code);
  switch (event.type) {
    case EKeyEventType::RawKeyDown: params.SetString("type", "rawKeyDown"); break;
    case EKeyEventType::KeyDown: params.SetString("type", "keyDown"); break;
    case EKeyEventType::KeyUp: params.SetString("type", "keyUp"); break;
    case EKeyEventType::Char: {
      // A Char event without a character is taken to hold it in the key code instead; if both are
      // 0, the event is dropped before anything is sent.
      const char16_t unit = event.character ? event.character : static_cast<char16_t>(event.windowsKeyCode);
      if (unit == 0) return;  // nothing to type
      params.SetString("type", "char");
      params.SetString("text", Utf16UnitToUtf8(unit));
      // Without an unmodified character the typed one stands in, so the field is filled for each
      // Char event that is sent.
      const char16_t plain = event.unmodifiedCharacter ? event.unmodifiedCharacter : unit;
      params.SetString("unmodifiedText", Utf16UnitToUtf8(plain));
      break;
    }
  }
  if (event.type == EKeyEventType::KeyDown && event.character) {
    params.SetString("text", Utf16UnitToUtf8(event.character));
  }
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  params.SetInt("windowsVirtualKeyCode", event.windowsKeyCode);
  // A native code of 0 counts as not given, and the Windows code is sent in its place.
  params.SetInt("nativeVirtualKeyCode", event.nativeKeyCode ? event.nativeKeyCode : event.windowsKeyCode);
  if (!key.empty() && event.type != EKeyEventType::Char) params.SetString("key", key);
  if (!code.empty()) params.SetString("code", code);
  params.SetBool("isSystemKey", event.isSystemKey);
  Send("Input.dispatchKeyEvent", params);
}

void DevToolsBrowser::SendFocusEvent(bool focus) {
  // Headless Chromium counts every shown page as focused (focus emulation
  // would keep a minimised one shown too); the document is told instead.
  viewFocused_ = focus;
  // The new state is stored first because TellFocus reads it from viewFocused_. With no context
  // yet nothing is sent, but the value stays for a later call that has one.
  TellFocus(bridgeContext_);
}

void DevToolsBrowser::TellFocus(int context) {
  // 0 stands for no script context. Without this check the call would name a context that does not
  // exist.
  if (context == 0) return;
  DictionaryValue params;
  // Calls a global function of the page's context, looked up by name. The name is quoted as a
  // string literal, so it need not be a valid identifier.
  params.SetString("expression", "globalThis[" + QuoteJsString(core_->FocusName()) + "](" +
                                     (viewFocused_ ? "true" : "false") + ")");
  params.SetInt("contextId", context);
  Send("Runtime.evaluate", params);
}

// Sends the drag data as dragData_ holds it now, so callers must fill it before this and clear it
// only afterwards.
void DevToolsBrowser::DispatchDrag(const char* type, const MouseEvent& event) {
  DictionaryValue params;
  params.SetString("type", type);
  params.SetInt("x", event.x);
  params.SetInt("y", event.y);
  params.SetInt("modifiers", CdpModifiers(event.modifiers));
  params.SetDictionary("data", dragData_);
  Send("Input.dispatchDragEvent", params);
}

void DevToolsBrowser::DragTargetDragEnter(const DragData& data, const MouseEvent& event, uint32_t allowedOps) {
  auto self = shared_from_this();
  // The arguments are captured by value since the task may run after the caller's own are gone.
  // dragData_ and dragAccepted_ are then changed inside the task.
  core_->PostTask(EThreadId::UI, [self, data, event, allowedOps] {
    if (self->closed_) return;
    // The page's own drag, taken back in, is no drag from outside: the client
    // is asked only about the others.
    const bool own = !self->dragData_.IsEmpty();
    self->dragAccepted_ = own || self->client_->OnDragEnter(self, data, allowedOps) == EDecision::Proceed;
    // A refused drag leaves dragAccepted_ false, which makes the over, leave and drop calls that
    // follow do nothing.
    if (!self->dragAccepted_) return;
    // A drag the page started keeps the page's own data; any other is built from DragData.
    if (!own) {
      ListValue items;
      auto add = [&items](const char* mime, const std::string& text) {
        // Empty parts are left out, so the page is not offered a type without content.
        if (text.empty()) return;
        DictionaryValue item;
        item.SetString("mimeType", mime);
        item.SetString("data", text);
        items.Append(Value(std::move(item)));
      };
      if (data.isLink) add("text/uri-list", data.linkUrl);
      add("text/plain", data.fragmentText);
      add("text/html", data.fragmentHtml);
      // Set even when no item was added, as with a drag of files alone, so the data has its list
      // of items in either case.
      self->dragData_.SetList("items", std::move(items));
      if (!data.fileNames.empty()) {
        ListValue files;
        for (const auto& f : data.fileNames) files.Append(Value(f));
        self->dragData_.SetList("files", std::move(files));
      }
    }
    // Also replaces the mask of a drag the page began, since what the view allows now is what
    // counts.
    self->dragData_.SetInt("dragOperationsMask", static_cast<int32_t>(allowedOps));
    self->DispatchDrag("dragEnter", event);
  });
}

void DevToolsBrowser::DragTargetDragOver(const MouseEvent& event, uint32_t allowedOps) {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self, event, allowedOps] {
    if (self->closed_ || !self->dragAccepted_) return;
    // The allowed operations can change during a drag, for instance with a held key, so the mask
    // is renewed for each move.
    self->dragData_.SetInt("dragOperationsMask", static_cast<int32_t>(allowedOps));
    self->DispatchDrag("dragOver", event);
  });
}

void DevToolsBrowser::DragTargetDragLeave() {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self] {
    if (self->closed_ || !self->dragAccepted_) return;
    // The cancel goes out before the data is cleared, because DispatchDrag sends dragData_ along
    // with it.
    self->DispatchDrag("dragCancel", MouseEvent{});
    self->dragAccepted_ = false;
    self->dragData_.Clear();
  });
}

void DevToolsBrowser::DragTargetDrop(const MouseEvent& event) {
  auto self = shared_from_this();
  core_->PostTask(EThreadId::UI, [self, event] {
    if (self->closed_ || !self->dragAccepted_) return;
    // The drop must carry the data, so it is sent first. Clearing it afterwards makes the next
    // drag that enters count as one from outside.
    self->DispatchDrag("drop", event);
    self->dragAccepted_ = false;
    self->dragData_.Clear();
  });
}

// Takes over a drag the page began. The data is read into a DragData for the client and also kept
// unchanged in dragData_, to be given back if the drag returns to the page.
void DevToolsBrowser::OnDragIntercepted(const DictionaryValue& params) {
  const DictionaryValue* data = params.GetDictionary("data");
  if (!data || closed_) return;
  DragData drag;
  bool image = false;
  if (const ListValue* items = data->GetList("items")) {
    for (const Value& v : *items) {
      const DictionaryValue* item = v.GetDictionary();
      if (!item) continue;
      const std::string mime = item->GetString("mimeType");
      if (mime == "text/uri-list") {
        drag.linkUrl = item->GetString("data");
        drag.linkTitle = item->GetString("title");
      } else if (mime == "text/plain") {
        drag.fragmentText = item->GetString("data");
      } else if (mime == "text/html") {
        drag.fragmentHtml = item->GetString("data");
        // Tests only whether the fragment begins with an image tag. A dragged image can bring an
        // address too, and this keeps it from being reported as a link.
        image = drag.fragmentHtml.rfind("<img", 0) == 0;
      }
    }
  }
  if (const ListValue* files = data->GetList("files")) {
    for (const Value& f : *files) drag.fileNames.push_back(f.GetString());
  }
  // The order matters, as each kind rules out the later ones: files win over a link, a link over a
  // fragment. An address with a fragment starting "<img" gives isLink false and isFragment true.
  drag.isFile = !drag.fileNames.empty();
  drag.isLink = !drag.linkUrl.empty() && !image && !drag.isFile;
  drag.isFragment = !drag.isLink && !drag.isFile && (!drag.fragmentText.empty() || !drag.fragmentHtml.empty());
  // Kept before the client starts the drag, because DragTargetDragEnter knows the page's own drag
  // by dragData_ not being empty.
  dragData_ = *data;
  int x, y;
  {
    // The lock is let go before the client is called; a client that sent mouse input from
    // StartDragging would otherwise wait for a mutex its own thread holds.
    std::lock_guard<std::mutex> lock(inputMutex_);
    x = lastX_;
    y = lastY_;
  }
  const uint32_t ops = static_cast<uint32_t>(data->GetInt("dragOperationsMask"));
  // If the client takes up no drag, the page is told that it ended and the state is reset.
  // Otherwise the data stays for the drag's way back in.
  if (!client_->StartDragging(shared_from_this(), drag, ops, x, y)) {
    DispatchDrag("dragCancel", MouseEvent{x, y, 0});
    dragData_.Clear();
    dragAccepted_ = false;
  }
}

}  // namespace compat::browser
