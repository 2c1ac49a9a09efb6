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

// A well-formed page call: [name, the page's own number, [arguments]].
const ListValue* PageCall(const Value& payload) {
  const ListValue* call = payload.GetList();
  if (!call || call->GetSize() != 3 || call->GetType(0) != EValueType::String ||
      call->GetType(1) != EValueType::Int || call->GetType(2) != EValueType::List) {
    return nullptr;
  }
  return call;
}

ProcessMessagePtr CallMessage(const ListValue& call, int32_t number) {
  auto message = ProcessMessage::Create(call.GetString(0));
  message->arguments.SetInt(0, number);
  for (const Value& argument : *call.GetList(2)) message->arguments.Append(PageArgumentValue(argument));
  return message;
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
  SendReply(route.context, route.local, args);
  return true;
}

void DevToolsBrowser::SendReply(int context, int32_t local, const ListValue& reply) {
  if (closed_) return;
  std::string json;
  AppendPageReplyJson(reply, json, 1);
  DictionaryValue params;
  params.SetString("expression", BuildReplyExpression(core_->ReceiverName(), local, json));
  params.SetInt("contextId", context);
  params.SetBool("returnByValue", true);
  // The calls the page's callback made come back as the evaluation's value,
  // after everything else the page sent meanwhile.
  std::weak_ptr<DevToolsBrowser> weak = weak_from_this();
  core_->Send("Runtime.evaluate", params, sessionId_, [weak, context](const DictionaryValue* result, const std::string*) {
    auto self = weak.lock();
    const DictionaryValue* value = result ? result->GetDictionary("result") : nullptr;
    if (!self || !value || value->GetType("value") != EValueType::String) return;
    JsonParseResult batch = ParseJson(value->GetString("value"), PagePayloadLimits());
    ListValue* calls = batch.ok ? batch.value.GetList() : nullptr;
    if (!calls) {
      self->core_->Log(ELogLevel::Warning, "unreadable calls of a reply dropped");
      return;
    }
    for (size_t i = 0; i < calls->GetSize(); ++i) self->OnPageMessage(context, std::move(*calls->Get(i)));
  });
}

void DevToolsBrowser::OnContextCreated(const DictionaryValue& context) {
  if (popup_) return;
  const DictionaryValue* aux = context.GetDictionary("auxData");
  if (!aux || !aux->GetBool("isDefault") || aux->GetString("frameId") != MainFrameId()) return;
  // A new document in the main frame. The browser does not always report its
  // navigation (the first one out of a new page's blank document), so its
  // address is asked for here as well.
  RefreshMainFrame();
  const int id = context.GetInt("id");
  // The document before this one has gone, whether or not that was reported.
  if (bridgeContext_ != 0 && bridgeContext_ != id) OnContextDestroyed(bridgeContext_);
  if (context.GetString("origin") != core_->Settings().pageOrigin || id == 0) return;
  // Calls are taken from now on; the client hears of the document once its bridge is known to be there.
  answersAtOnce_ = false;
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
        // A new document starts without the focus; the view may have it.
        if (self->viewFocused_) self->TellFocus(context);
        // What the document sent while its address was being checked, in order.
        std::vector<Value> early;
        early.swap(self->early_);
        for (const Value& payload : early) {
          if (self->closed_ || context != self->bridgeContext_) break;
          self->HandlePayload(context, payload);
        }
        // Only now may later calls overtake the UI thread.
        if (!self->closed_ && context == self->bridgeContext_) self->answersAtOnce_ = true;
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
  answersAtOnce_ = false;
  bridgeContext_ = 0;
  early_.clear();
  cursor_.clear();
  if (!announced_) return;
  announced_ = false;
  client_->OnScriptContextReleased(shared_from_this(), FrameInfo{MainFrameId(), true});
}

void DevToolsBrowser::OnBindingCalled(const DictionaryValue& params) {
  if (params.GetString("name") != core_->BindingName()) return;
  OnPagePayload(params.GetInt("executionContextId"), params.GetString("payload"));
}

void DevToolsBrowser::OnPagePayload(int context, const std::string& text) {
  JsonParseResult parsed = ParseJson(text, PagePayloadLimits());
  if (!parsed.ok) {
    core_->Log(ELogLevel::Warning, "unreadable bridge message: " + parsed.error);
    return;
  }
  OnPageMessage(context, std::move(parsed.value));
}

void DevToolsBrowser::OnPageMessage(int context, Value payload) {
  if (closed_ || AnswerAtOnce(context, payload)) return;
  auto self = shared_from_this();
  auto shared = std::make_shared<Value>(std::move(payload));
  ++uiBacklog_;
  if (!core_->PostTask(EThreadId::UI, [self, context, shared] {
        self->OnBridgeMessage(context, *shared);
        --self->uiBacklog_;
      })) {
    --uiBacklog_;
  }
}

bool DevToolsBrowser::AnswerAtOnce(int context, const Value& payload) {
  // Only the checked document's calls, and none that would pass one still
  // waiting for the UI thread.
  if (!answersAtOnce_ || context == 0 || context != bridgeContext_ || uiBacklog_ != 0) return false;
  const ListValue* call = PageCall(payload);
  if (!call) return false;  // the UI thread tells what it is
  if (!core_->IsBridgeFunction(call->GetString(0))) return true;
  const int32_t local = call->GetInt(1);
  ProcessMessagePtr message = CallMessage(*call, core_->NextRequestNumber());
  auto self = shared_from_this();
  if (client_->AnswerProcessMessageAtOnce(self, *message)) {
    if (!closed_ && context == bridgeContext_) SendReply(context, local, message->arguments);
    return true;
  }
  // Numbered already: the UI thread only routes it.
  ++uiBacklog_;
  if (!core_->PostTask(EThreadId::UI, [self, context, local, message] {
        self->DeliverCall(context, local, message);
        --self->uiBacklog_;
      })) {
    --uiBacklog_;
  }
  return true;
}

void DevToolsBrowser::OnBridgeMessage(int context, const Value& payload) {
  if (closed_) return;
  if (context == 0 || context != bridgeContext_) {
    core_->Log(ELogLevel::Warning, "a bridge message from outside the page's main document was dropped");
    return;
  }
  // Nothing reaches the client before the document is known to be the page's.
  if (!announced_) {
    if (early_.size() < kMaxEarlyMessages) early_.push_back(payload);
    else core_->Log(ELogLevel::Warning, "a bridge message sent before the page was checked was dropped");
    return;
  }
  HandlePayload(context, payload);
}

void DevToolsBrowser::HandlePayload(int context, const Value& payload) {
  if (const DictionaryValue* report = payload.GetDictionary()) {
    const std::string cursor = report->GetString("cursor");
    if (!cursor.empty() && cursor != cursor_) {
      const bool known = !cursor_.empty();
      const ECursorType before = CursorFromCss(cursor_);
      cursor_ = cursor;
      if (!known || CursorFromCss(cursor) != before) client_->OnCursorChange(shared_from_this(), CursorFromCss(cursor));
    }
    return;
  }
  const ListValue* call = PageCall(payload);
  if (!call) {
    core_->Log(ELogLevel::Warning, "malformed bridge message dropped");
    return;
  }
  if (!core_->IsBridgeFunction(call->GetString(0))) return;
  DeliverCall(context, call->GetInt(1), CallMessage(*call, core_->NextRequestNumber()));
}

void DevToolsBrowser::DeliverCall(int context, int32_t local, ProcessMessagePtr message) {
  if (closed_ || context != bridgeContext_) return;  // the document went meanwhile
  routes_[message->arguments.GetInt(0)] = Route{context, local};
  client_->OnProcessMessageReceived(shared_from_this(), message);
}

}  // namespace compat::browser
