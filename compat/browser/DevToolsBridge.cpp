// The bridge's half in the host: which document of the page gets the window
// functions, the page's calls in, and the replies back to the document that
// made them.

#include "browser/BridgeScript.h"
#include "browser/BridgeValues.h"
#include "browser/DevToolsBrowser.h"
#include "browser/DevToolsCore.h"
#include "browser/Json.h"

namespace compat::browser {

namespace {

// What the page's bridge messages may be; a page call carries one level of
// values inside its argument list.
JsonLimits PagePayloadLimits() {
  JsonLimits limits;
  limits.maxBytes = size_t{16} << 20;
  limits.maxDepth = 8;
  limits.maxValues = 1'000'000;
  return limits;
}

ECursorType CursorFromCss(const std::string& name) {
  static const std::map<std::string, ECursorType> kCursors = {
      {"default", ECursorType::Pointer},
      {"pointer", ECursorType::Hand},
      {"text", ECursorType::IBeam},
      {"vertical-text", ECursorType::IBeam},
      {"wait", ECursorType::Wait},
      {"progress", ECursorType::Progress},
      {"help", ECursorType::Help},
      {"crosshair", ECursorType::Cross},
      {"move", ECursorType::Move},
      {"all-scroll", ECursorType::Move},
      {"not-allowed", ECursorType::NotAllowed},
      {"no-drop", ECursorType::NotAllowed},
      {"ew-resize", ECursorType::EastWestResize},
      {"e-resize", ECursorType::EastWestResize},
      {"w-resize", ECursorType::EastWestResize},
      {"ns-resize", ECursorType::NorthSouthResize},
      {"n-resize", ECursorType::NorthSouthResize},
      {"s-resize", ECursorType::NorthSouthResize},
      {"nesw-resize", ECursorType::NorthEastSouthWestResize},
      {"ne-resize", ECursorType::NorthEastSouthWestResize},
      {"sw-resize", ECursorType::NorthEastSouthWestResize},
      {"nwse-resize", ECursorType::NorthWestSouthEastResize},
      {"nw-resize", ECursorType::NorthWestSouthEastResize},
      {"se-resize", ECursorType::NorthWestSouthEastResize},
      {"col-resize", ECursorType::ColumnResize},
      {"row-resize", ECursorType::RowResize},
      {"grab", ECursorType::Grab},
      {"grabbing", ECursorType::Grabbing},
      {"none", ECursorType::None},
  };
  auto it = kCursors.find(name);
  return it == kCursors.end() ? ECursorType::Pointer : it->second;
}

}  // namespace

bool DevToolsBrowser::SendProcessMessage(ProcessMessagePtr message) {
  if (!message || closed_ || !core_->OnUi()) return false;
  const ListValue& args = message->arguments;
  if (args.GetType(0) != EValueType::Int) return true;
  auto it = routes_.find(args.GetInt(0));
  if (it == routes_.end()) return true;
  const Route route = it->second;
  routes_.erase(it);
  if (route.context != bridgeContext_) return true;  // that document has gone
  std::string json;
  ListValue rest;
  for (size_t i = 1; i < args.GetSize(); ++i) rest.Append(*args.Get(i));
  AppendPageReplyJson(rest, json);
  DictionaryValue params;
  params.SetString("expression", BuildReplyExpression(core_->ReceiverName(), route.local, json));
  params.SetInt("contextId", route.context);
  Send("Runtime.evaluate", params);
  return true;
}

void DevToolsBrowser::OnContextCreated(const DictionaryValue& context) {
  if (popup_) return;
  const DictionaryValue* aux = context.GetDictionary("auxData");
  if (!aux || !aux->GetBool("isDefault") || aux->GetString("frameId") != MainFrameId()) return;
  // A new document in the main frame. The browser does not always report its
  // navigation (the first one out of a new page's blank document), so its
  // address is asked for here as well.
  RefreshMainFrame();
  FocusOnce();
  const int id = context.GetInt("id");
  // The document before this one has gone, whether or not that was reported.
  if (bridgeContext_ != 0 && bridgeContext_ != id) OnContextDestroyed(bridgeContext_);
  if (context.GetString("origin") != core_->Settings().pageOrigin || id == 0) return;
  // Calls are taken from now on; the client hears of the document once its bridge is known to be there.
  bridgeContext_ = id;
  announced_ = false;
  early_.clear();
  CheckBridge(id);
}

void DevToolsBrowser::CheckBridge(int context) {
  // A document that a busy browser committed in a new renderer before that
  // renderer was attached ran without the bridge script. Such a page cannot
  // call anything; loading it again, now attached, gives it its bridge. The
  // document's address is read here too ("location" cannot be replaced by a
  // page): a document of the page's origin at another address gets nothing.
  DictionaryValue probe;
  probe.SetString("expression",
                  "[typeof globalThis[" + QuoteJsString(core_->ReceiverName()) + "] === 'function', location.href]");
  probe.SetInt("contextId", context);
  probe.SetBool("returnByValue", true);
  std::weak_ptr<DevToolsBrowser> weak = weak_from_this();
  core_->Send("Runtime.evaluate", probe, sessionId_, [weak, context](const DictionaryValue* result, const std::string*) {
    auto self = weak.lock();
    const DictionaryValue* value = result ? result->GetDictionary("result") : nullptr;
    const ListValue* answer = value ? value->GetList("value") : nullptr;
    if (!self || !answer || answer->GetType(0) != EValueType::Bool || answer->GetType(1) != EValueType::String) {
      return;  // the document went meanwhile
    }
    const bool present = answer->GetBool(0);
    std::string address = answer->GetString(1);
    address = address.substr(0, address.find('#'));
    self->core_->PostUi([self, context, present, address] {
      if (self->closed_ || context != self->bridgeContext_) return;
      const std::string& page = self->core_->Settings().pageUrl;
      if (!page.empty() && address != page) {
        self->core_->Log(ELogLevel::Warning, "a document at " + address + " is not the page's: it gets no bridge");
        self->OnContextDestroyed(context);
        return;
      }
      if (present) {
        self->bridgeReloads_ = 0;
        self->announced_ = true;
        self->client_->OnScriptContextCreated(self, FrameInfo{self->MainFrameId(), true});
        // What the document sent while its address was being checked, in order.
        std::vector<std::string> early;
        early.swap(self->early_);
        for (const std::string& payload : early) {
          if (self->closed_ || context != self->bridgeContext_) break;
          self->HandlePayload(context, payload);
        }
        return;
      }
      if (++self->bridgeReloads_ > 3) {
        self->core_->Log(ELogLevel::Error, "the page's document has no bridge and reloading did not help");
        return;
      }
      self->core_->Log(ELogLevel::Warning, "the page's document came up without its bridge; loading it again");
      self->Send("Page.reload", {});
    });
  });
}

void DevToolsBrowser::OnContextDestroyed(int contextId) {
  for (auto it = routes_.begin(); it != routes_.end();) {
    it = it->second.context == contextId ? routes_.erase(it) : std::next(it);
  }
  if (contextId == 0 || contextId != bridgeContext_) return;
  ReleaseBridge();
}

void DevToolsBrowser::OnContextsCleared() {
  routes_.clear();
  if (bridgeContext_ != 0) ReleaseBridge();
}

void DevToolsBrowser::ReleaseBridge() {
  bridgeContext_ = 0;
  early_.clear();
  cursor_.clear();
  if (!announced_) return;
  announced_ = false;
  client_->OnScriptContextReleased(shared_from_this(), FrameInfo{MainFrameId(), true});
}

void DevToolsBrowser::OnBindingCalled(const DictionaryValue& params) {
  if (closed_ || params.GetString("name") != core_->BindingName()) return;
  const int context = params.GetInt("executionContextId");
  if (context == 0 || context != bridgeContext_) {
    core_->Log(ELogLevel::Warning, "a bridge message from outside the page's main document was dropped");
    return;
  }
  // Nothing reaches the client before the document is known to be the page's.
  if (!announced_) {
    if (early_.size() < kMaxEarlyMessages) early_.push_back(params.GetString("payload"));
    else core_->Log(ELogLevel::Warning, "a bridge message sent before the page was checked was dropped");
    return;
  }
  HandlePayload(context, params.GetString("payload"));
}

void DevToolsBrowser::HandlePayload(int context, const std::string& payload) {
  JsonParseResult parsed = ParseJson(payload, PagePayloadLimits());
  if (!parsed.ok) {
    core_->Log(ELogLevel::Warning, "unreadable bridge message: " + parsed.error);
    return;
  }
  if (const DictionaryValue* report = parsed.value.GetDictionary()) {
    const std::string cursor = report->GetString("cursor");
    if (!cursor.empty() && cursor != cursor_) {
      const bool known = !cursor_.empty();
      const ECursorType before = CursorFromCss(cursor_);
      cursor_ = cursor;
      if (!known || CursorFromCss(cursor) != before) client_->OnCursorChange(shared_from_this(), CursorFromCss(cursor));
    }
    return;
  }
  const ListValue* call = parsed.value.GetList();
  if (!call || call->GetSize() != 3 || call->GetType(0) != EValueType::String ||
      call->GetType(1) != EValueType::Int || call->GetType(2) != EValueType::List) {
    core_->Log(ELogLevel::Warning, "malformed bridge message dropped");
    return;
  }
  const std::string name = call->GetString(0);
  if (!core_->IsBridgeFunction(name)) return;
  const int32_t number = core_->NextRequestNumber();
  routes_[number] = Route{context, call->GetInt(1)};
  auto message = ProcessMessage::Create(name);
  message->arguments.SetInt(0, number);
  for (const Value& argument : *call->GetList(2)) message->arguments.Append(PageArgumentValue(argument));
  client_->OnProcessMessageReceived(shared_from_this(), message);
}

}  // namespace compat::browser
