/*
 * Answers the requests the browser pauses, by letting them go on, failing them or serving a
 * response from the client. HandleRequestPaused takes both stages: a new request goes to
 * DecideRequest, for a navigation only after the client has agreed on the UI thread, and a
 * response goes to HandleResponseStage. The two are joined by responses_, where DecideRequest
 * leaves an entry under the request's id if the response matters. That map is used without a lock,
 * so work that was handed to another thread must return through PostIo before touching it.
 */
#include "browser/DevToolsRequests.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "browser/Base64.h"
#include "browser/DevToolsBrowser.h"
#include "browser/DevToolsCore.h"

namespace compat::browser {

namespace {

// Fetch's error reasons and the network error each stands for.
struct NetError {
  const char* reason;
  int code;
  const char* text;
};
// "Failed" must stay first, because NetErrorOf gives the first entry for a reason not listed here.
// HandleResponseStage also relies on -3 being the code of an aborted load.
constexpr NetError kNetErrors[] = {
    {"Failed", -2, "net::ERR_FAILED"},
    {"Aborted", -3, "net::ERR_ABORTED"},
    {"TimedOut", -7, "net::ERR_TIMED_OUT"},
    {"AccessDenied", -10, "net::ERR_ACCESS_DENIED"},
    {"BlockedByClient", -20, "net::ERR_BLOCKED_BY_CLIENT"},
    {"BlockedByResponse", -27, "net::ERR_BLOCKED_BY_RESPONSE"},
    {"ConnectionClosed", -100, "net::ERR_CONNECTION_CLOSED"},
    {"ConnectionReset", -101, "net::ERR_CONNECTION_RESET"},
    {"ConnectionRefused", -102, "net::ERR_CONNECTION_REFUSED"},
    {"ConnectionAborted", -103, "net::ERR_CONNECTION_ABORTED"},
    {"ConnectionFailed", -104, "net::ERR_CONNECTION_FAILED"},
    {"NameNotResolved", -105, "net::ERR_NAME_NOT_RESOLVED"},
    {"InternetDisconnected", -106, "net::ERR_INTERNET_DISCONNECTED"},
    {"AddressUnreachable", -109, "net::ERR_ADDRESS_UNREACHABLE"},
};

const NetError& NetErrorOf(const std::string& reason) {
  for (const NetError& e : kNetErrors) {
    if (reason == e.reason) return e;
  }
  return kNetErrors[0];
}

// Apart from the text/ prefix the whole type must match, in lower case and without parameters:
// "application/json" counts, "application/json; charset=utf-8" does not.
bool IsTextMime(const std::string& mime) {
  return mime.rfind("text/", 0) == 0 || mime == "application/javascript" || mime == "application/json" ||
         mime == "application/xml" || mime == "image/svg+xml";
}

// Finds the first header of that name, whatever its case. A missing header and an empty one both
// give "", so callers cannot tell them apart.
std::string HeaderValue(const std::vector<HttpHeader>& headers, const std::string& name) {
  for (const auto& h : headers) {
    // The sizes are compared first because std::equal reads as many characters from name as h.name
    // has. The casts are needed since std::tolower is undefined for negative char values.
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return h.value;
    }
  }
  return "";
}

// Response headers that let a document of a file address (origin "file://",
// or "null" where file addresses are opaque) read the response whatever its
// own origin rules say, in place of any it had.
std::vector<HttpHeader> WithUniversalAccess(const std::vector<HttpHeader>& headers, const std::string& origin) {
  std::vector<HttpHeader> out;
  for (const auto& h : headers) {
    std::string lower = h.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the lower-case copy is tested; headers that stay keep their own spelling. The old ones
    // have to go, as a browser rejects a response with two allowed origins.
    if (lower.rfind("access-control-", 0) != 0) out.push_back(h);
  }
  // The origin is named rather than "*", because browsers do not accept the wildcard for a request
  // with credentials.
  out.push_back({"Access-Control-Allow-Origin", origin});
  out.push_back({"Access-Control-Allow-Credentials", "true"});
  out.push_back({"Access-Control-Expose-Headers", "*"});
  return out;
}

}  // namespace

// With interceptResponse the browser pauses the request once more when its response or error is
// there, which leads to HandleResponseStage.
void DevToolsRequests::ContinueRequest(const std::string& session, const std::string& requestId,
                                       bool interceptResponse) {
  DictionaryValue params;
  params.SetString("requestId", requestId);
  if (interceptResponse) params.SetBool("interceptResponse", true);
  core_.Send("Fetch.continueRequest", params, session);
}

// The reason must be one of Fetch's own words, as spelled in kNetErrors; the client's
// cancellations are sent as "Aborted".
void DevToolsRequests::FailRequest(const std::string& session, const std::string& requestId,
                                   const std::string& reason) {
  DictionaryValue params;
  params.SetString("requestId", requestId);
  params.SetString("errorReason", reason);
  core_.Send("Fetch.failRequest", params, session);
}

// Serves a whole response in place of the network's. An empty body may be passed as nullptr with
// size 0, as the preflight answer does.
void DevToolsRequests::Fulfill(const std::string& session, const std::string& requestId, int status,
                               const std::string& statusText, const std::vector<HttpHeader>& headers,
                               const uint8_t* body, size_t size) {
  DictionaryValue params;
  params.SetString("requestId", requestId);
  params.SetInt("responseCode", status);
  if (!statusText.empty()) params.SetString("responsePhrase", statusText);
  // The headers go as a list and not as a dictionary, so their order and repeated names such as
  // Set-Cookie are kept.
  ListValue list;
  for (const auto& h : headers) {
    DictionaryValue entry;
    entry.SetString("name", h.name);
    entry.SetString("value", h.value);
    list.Append(Value(std::move(entry)));
  }
  params.SetList("responseHeaders", std::move(list));
  params.SetString("body", Base64Encode(body, size));
  core_.Send("Fetch.fulfillRequest", params, session);
}

void DevToolsRequests::HandleRequestPaused(const DictionaryValue& message) {
  if (core_.Stopping()) return;
  const std::string& session = message.GetString("sessionId");
  const DictionaryValue* params = message.GetDictionary("params");
  if (!params) return;
  const std::string requestId = params->GetString("requestId");
  // Both stages arrive as the same event. Only a response has a status code or an error reason, so
  // either key marks the second stage.
  if (params->HasKey("responseStatusCode") || params->HasKey("responseErrorReason")) {
    return HandleResponseStage(session, requestId, *params);
  }
  auto browser = core_.BrowserForSession(session);
  // A paused request waits until it is answered, so one that no open browser claims is let through
  // rather than left hanging.
  if (!browser || browser->IsClosed()) return ContinueRequest(session, requestId, false);

  ResourceRequest request;
  if (const DictionaryValue* r = params->GetDictionary("request")) {
    // The protocol gives the fragment apart from the address; joined, the client sees the whole of
    // it, "/page" and "#top" as "/page#top".
    request.url = r->GetString("url") + r->GetString("urlFragment");
    request.method = r->GetString("method");
    if (const DictionaryValue* headers = r->GetDictionary("headers")) {
      for (const auto& [name, value] : headers->Entries()) request.headers.push_back({name, value.GetString()});
    }
  }
  request.resourceType = params->GetString("resourceType");
  // "Document" also covers the page of a subframe; frame.isMain tells the two apart.
  request.isNavigation = request.resourceType == "Document";
  const std::string frameId = params->GetString("frameId");
  const FrameInfo frame{frameId, frameId == browser->MainFrameId()};

  if (!request.isNavigation) {
    // Universal access for the page's own document: requests it makes to
    // other origins are readable, as if no origin rule applied to it.
    const std::string origin = HeaderValue(request.headers, "Origin");
    // A request without an Origin header yields "" here and so is not treated as universal.
    const bool universal = core_.Settings().universalAccessFromFileUrls && !browser->IsPopup() && frame.isMain &&
                           browser->HasBridgeDocument() && (origin == "null" || origin == "file://");
    // This is the browser's preflight, answered here without asking the client or the server. An
    // OPTIONS request that lacks the method header is the page's own and goes on like any other.
    if (universal && request.method == "OPTIONS" &&
        !HeaderValue(request.headers, "Access-Control-Request-Method").empty()) {
      std::vector<HttpHeader> allow = WithUniversalAccess({}, origin);
      allow.push_back({"Access-Control-Allow-Methods", HeaderValue(request.headers, "Access-Control-Request-Method")});
      const std::string wanted = HeaderValue(request.headers, "Access-Control-Request-Headers");
      if (!wanted.empty()) allow.push_back({"Access-Control-Allow-Headers", wanted});
      return Fulfill(session, requestId, 204, "No Content", allow, nullptr, 0);
    }
    return DecideRequest(browser, session, requestId, frame, request, universal ? origin : "");
  }
  const bool redirect = params->HasKey("redirectedRequestId");
  // The tasks reach the core through self, so keep holds it alive until the last of them has run.
  auto keep = core_.shared_from_this();
  core_.PostUi([self = this, keep, browser, session, requestId, frame, request, redirect] {
    if (self->core_.Stopping()) return;
    // The browser may have closed while the task waited, so it is checked again before its client
    // is called.
    if (browser->IsClosed()) return self->ContinueRequest(session, requestId, false);
    if (browser->Client()->OnBeforeBrowse(browser, frame, request.url, redirect) == EDecision::Cancel) {
      return self->FailRequest(session, requestId, "Aborted");
    }
    self->core_.PostIo([self, keep, browser, session, requestId, frame, request] {
      self->DecideRequest(browser, session, requestId, frame, request, "");
    });
  });
}

// Asks the client what to do with the request and carries it out. A universalOrigin that is not
// empty means the response must be opened to that origin.
void DevToolsRequests::DecideRequest(const std::shared_ptr<DevToolsBrowser>& browser, const std::string& session,
                                     const std::string& requestId, const FrameInfo& frame,
                                     const ResourceRequest& request, const std::string& universalOrigin) {
  if (core_.Stopping()) return;
  const bool universal = !universalOrigin.empty();
  ResourceResponse response = browser->Client()->OnResourceRequest(browser, frame, request);
  switch (response.action) {
    case ResourceResponse::EAction::Respond: {
      std::vector<HttpHeader> headers;
      if (!response.mimeType.empty()) {
        std::string type = response.mimeType;
        const std::string& encoding = browser->Settings().defaultEncoding;
        // The default encoding is added only to text that names none: with "utf-8", "text/html"
        // becomes "text/html; charset=utf-8", while "image/png" stays as it is.
        if (!encoding.empty() && IsTextMime(type) && type.find("charset") == std::string::npos) {
          type += "; charset=" + encoding;
        }
        headers.push_back({"Content-Type", type});
      }
      headers.insert(headers.end(), response.headers.begin(), response.headers.end());
      // Done last, so that access headers the client supplied are replaced too.
      if (universal) headers = WithUniversalAccess(headers, universalOrigin);
      return Fulfill(session, requestId, response.status, response.statusText, headers, response.body.data(),
                     response.body.size());
    }
    case ResourceResponse::EAction::Default:
      // An ordinary subresource needs no second look, so it gets no entry and its response is not
      // paused.
      if (!request.isNavigation && !universal) return ContinueRequest(session, requestId, false);
      // The response is looked at once more: a failed load can then show the
      // error page, and a response to the page's own document be opened to it.
      responses_[requestId] = PendingResponse{browser, frame, request.url, nullptr, universalOrigin};
      // The entry is stored before the browser is told to go on; a response that found none would
      // be passed through unseen.
      return ContinueRequest(session, requestId, true);
    case ResourceResponse::EAction::Fetch:
      // The callback kept here is what later tells a fetch for the client from a load that is only
      // watched.
      responses_[requestId] =
          PendingResponse{browser, frame, request.url, std::move(response.onFetched), universalOrigin};
      return ContinueRequest(session, requestId, true);
    case ResourceResponse::EAction::Cancel: return FailRequest(session, requestId, "Aborted");
  }
}

// Finishes a request that DecideRequest let through with an entry. Errors go to the client's
// callback or become an error page; responses are passed on, or fetched whole and shown to the
// client first.
void DevToolsRequests::HandleResponseStage(const std::string& session, const std::string& requestId,
                                           const DictionaryValue& params) {
  auto it = responses_.find(requestId);
  if (it == responses_.end()) return ContinueRequest(session, requestId, false);
  // The entry is taken out before it is used, so its callback cannot be run a second time for the
  // same id.
  PendingResponse pending = std::move(it->second);
  responses_.erase(it);

  const std::string reason = params.GetString("responseErrorReason");
  if (!reason.empty()) {
    const NetError& error = NetErrorOf(reason);
    // The client learns the network error by its text, while the page sees only an aborted
    // request.
    if (pending.onFetched) {
      FetchedResource fetched;
      fetched.error = error.text;
      pending.onFetched(fetched);
      return FailRequest(session, requestId, "Aborted");
    }
    // An aborted load gets no error page, since it was stopped and did not fail. Universal
    // requests are subresources, so their errors go back to the page's own script.
    if (error.code == -3 || !pending.universalOrigin.empty()) return FailRequest(session, requestId, reason);
    auto keep = core_.shared_from_this();
    core_.PostUi([self = this, keep, pending, session, requestId, reason, code = error.code,
                  text = std::string(error.text)] {
      std::optional<std::string> page;
      // When the host is stopping or the browser has closed, the client is not asked; page stays
      // unset and the request fails with the browser's own reason.
      if (!self->core_.Stopping() && !pending.browser->IsClosed()) {
        page = pending.browser->Client()->OnLoadError(pending.browser, pending.frame, code, text, pending.url);
      }
      if (!page) return self->FailRequest(session, requestId, reason);
      // The error page is served as a successful answer to the failed request, so the document
      // keeps the address that was asked for.
      self->Fulfill(session, requestId, 200, "OK", {{"Content-Type", "text/html; charset=utf-8"}},
                    reinterpret_cast<const uint8_t*>(page->data()), page->size());
    });
    return;
  }
  const int status = params.GetInt("responseStatusCode");
  std::vector<HttpHeader> headers;
  if (const ListValue* list = params.GetList("responseHeaders")) {
    for (const Value& v : *list) {
      if (const DictionaryValue* h = v.GetDictionary()) headers.push_back({h->GetString("name"), h->GetString("value")});
    }
  }
  // What the page is given; the client sees the response as it came.
  const bool universal = !pending.universalOrigin.empty();
  const std::vector<HttpHeader> served = universal ? WithUniversalAccess(headers, pending.universalOrigin) : headers;
  // A redirect is passed on even if the client wants the response, as there is no body to fetch
  // for it: 302 goes this way, 200 and 404 do not.
  if (!pending.onFetched || (status >= 300 && status < 400)) {
    if (!universal) return ContinueRequest(session, requestId, false);
    // Continuing the response replaces its headers and leaves the body to the browser, so nothing
    // has to be fetched or encoded here.
    DictionaryValue opened;
    opened.SetString("requestId", requestId);
    opened.SetInt("responseCode", status);
    ListValue list;
    for (const auto& h : served) {
      DictionaryValue entry;
      entry.SetString("name", h.name);
      entry.SetString("value", h.value);
      list.Append(Value(std::move(entry)));
    }
    opened.SetList("responseHeaders", std::move(list));
    core_.Send("Fetch.continueResponse", opened, session);
    return;
  }

  FetchedResource fetched;
  fetched.ok = true;
  fetched.status = status;
  fetched.statusText = params.GetString("responseStatusText");
  // The headers can be moved away because served, which the page gets, was copied from them above.
  fetched.headers = std::move(headers);
  DictionaryValue body;
  body.SetString("requestId", requestId);
  auto keep = core_.shared_from_this();
  // Shared, so that the reply's handler and the task it posts use one callback instead of copying
  // it and what it captured.
  auto onFetched = std::make_shared<std::function<void(const FetchedResource&)>>(std::move(pending.onFetched));
  core_.Send("Fetch.getResponseBody", body, session,
             [self = this, keep, session, requestId, fetched, served, onFetched](const DictionaryValue* result,
                                                                                const std::string* error) mutable {
         std::string text;
         // No result means the browser gave an error. A result can still fail, if its base64 does
         // not decode; the text then stays unused.
         bool ok = result != nullptr;
         if (result) {
           if (result->GetBool("base64Encoded")) {
             std::vector<uint8_t> bytes;
             ok = Base64Decode(result->GetString("body"), bytes);
             text.assign(bytes.begin(), bytes.end());
           } else {
             text = result->GetString("body");
           }
         }
         // Set in each case but read only on failure: the browser's error if there is one,
         // otherwise the body was what could not be decoded.
         std::string why = error ? *error : "undecodable body";
         // Returns to the IO thread, so the client's callback runs there and not on whichever
         // thread delivers replies.
         self->core_.PostIo([self, keep, session, requestId, fetched, served, onFetched, ok,
                             text = std::move(text), why]() mutable {
           if (!ok) {
             FetchedResource failed;
             failed.error = why;
             (*onFetched)(failed);
             // The client has been told of the failure first; the request must still be ended, or
             // the page would wait for it.
             return self->FailRequest(session, requestId, "Aborted");
           }
           fetched.body = std::move(text);
           (*onFetched)(fetched);
           // The page gets the body the client was shown, but with the served headers, which
           // differ from the client's when access was opened.
           self->Fulfill(session, requestId, fetched.status, fetched.statusText, served,
                         reinterpret_cast<const uint8_t*>(fetched.body.data()), fetched.body.size());
         });
       });
}

}  // namespace compat::browser
