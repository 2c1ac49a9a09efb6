#pragma once
// Test helpers shared by the browser host's tests: a recording client and a
// driver that makes the page do things, for the real and the fake host alike.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "browser/BrowserHost.h"
#include "browser/FakeBrowserHost.h"
#include "browser/Json.h"

namespace compat::browser::testing {

// The browser never runs as root: a test run as root (as on CI) has it run
// as nobody, as a start through sudo by that user would.
inline const bool kBrowserUserSet = [] {
  if (geteuid() == 0 && !getenv("SUDO_UID") && !getenv("PKEXEC_UID")) setenv("SUDO_UID", "65534", 1);
  return true;
}();

// Generous: a loaded machine can take seconds to start a browser.
inline constexpr std::chrono::seconds kWait{45};

// The bridge functions of the test page.
inline const std::vector<std::string> kFunctions = {"Echo", "Later", "Fixed", "Report", "Quick"};

inline const char kIndexUrl[] = "file:///index.html";
inline const char kIndexHtml[] =
    "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#ffffff}</style></head>"
    "<body></body></html>";

// The host's log on stderr when BROWSER_TEST_LOG is set, to see what a failing run did.
inline LogFunction TestLog() {
  if (!getenv("BROWSER_TEST_LOG")) return nullptr;
  return [](ELogLevel level, const std::string& text) {
    static const char* kLevels[] = {"debug", "info", "warning", "error"};
    fprintf(stderr, "[host %s] %s\n", kLevels[static_cast<int>(level)], text.c_str());
  };
}

// With BROWSER_TEST_LOG set, the browser's own diagnostics go to a file named after the test process.
inline std::string TestBrowserLogFile() {
  if (!getenv("BROWSER_TEST_LOG")) return "";
  return "/tmp/browser-test-" + std::to_string(getpid()) + ".log";
}

struct Frame {
  int width = 0;
  int height = 0;
  uint32_t centre = 0;  // 0xAARRGGBB of the middle pixel
  bool onUi = false;
};

// Records what the host tells it; serves resources from a table; answers the
// bridge functions "Echo" (the arguments back), "Fixed" (a reply that tests
// the conversions to page values), "Later" (kept for the test to answer),
// "Report" (the test page's way of talking back) and "Quick" (answered where
// it arrives when the host offers it, with the number of "Later" calls the
// client has received by then).
class RecordingClient : public BrowserClient {
 public:
  explicit RecordingClient(BrowserHost& host) : host_(host) { Serve(kIndexUrl, "text/html", kIndexHtml); }

  void Serve(const std::string& url, const std::string& mime, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    resources_[url] = Resource{mime, body, status};
  }
  void SetViewSize(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = Rect{0, 0, width, height};
  }

  // Waits until pred (called under the client's lock) holds.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, pred);
  }
  std::mutex& Mutex() { return mutex_; }

  // ---- recorded (read under Mutex() or through WaitFor) ----
  std::vector<BrowserPtr> created;
  std::vector<BrowserPtr> closed;
  std::vector<std::string> reports;
  std::vector<ProcessMessagePtr> messages;   // copies, as they arrived
  std::vector<ProcessMessagePtr> later;      // "Later" calls, unanswered
  std::vector<std::string> requests;         // resource URLs
  std::vector<std::string> navigations;
  std::vector<std::string> loadErrors;       // "code url"
  std::vector<ECursorType> cursors;
  std::vector<Frame> frames;
  int contextsCreated = 0;
  int contextsReleased = 0;
  int answeredAtOnce = 0;  // "Quick" calls answered off the UI thread
  bool wrongThread = false;
  std::vector<std::string> cancelPrefixes;   // navigations to refuse
  std::function<std::optional<std::string>(int, const std::string&)> errorPage;
  std::map<std::string, std::function<ResourceResponse(const ResourceRequest&)>> answers;

  // BrowserClient
  void OnAfterCreated(const BrowserPtr& browser) override {
    Record([&] { created.push_back(browser); }, EThreadId::UI);
  }
  void OnBeforeClose(const BrowserPtr& browser) override {
    Record([&] { closed.push_back(browser); }, EThreadId::UI);
  }
  void OnScriptContextCreated(const BrowserPtr&, const FrameInfo&) override {
    Record([&] { ++contextsCreated; }, EThreadId::UI);
  }
  void OnScriptContextReleased(const BrowserPtr&, const FrameInfo&) override {
    Record([&] { ++contextsReleased; }, EThreadId::UI);
  }
  void OnProcessMessageReceived(const BrowserPtr& browser, ProcessMessagePtr message) override {
    Record([&] { messages.push_back(message->Copy()); }, EThreadId::UI);
    ListValue& args = message->arguments;
    if (message->name == "Echo") {
      ListValue reply;
      reply.Append(*args.Get(0));
      reply.Append(Value(0));
      reply.Append(Value(""));
      for (size_t i = 1; i < args.GetSize(); ++i) reply.Append(*args.Get(i));
      args = reply;
      browser->SendProcessMessage(message);
    } else if (message->name == "Fixed") {
      DictionaryValue dict;
      dict.SetNull("a");
      ListValue inner1, inner2, outer;
      inner1.Append(Value(1));
      inner2.Append(Value(2));
      outer.Append(Value(inner1));
      outer.Append(Value(inner2));
      dict.SetList("b", outer);
      dict.SetBinary("c", BinaryValue{1, 2});
      args.SetInt(1, 0);
      args.SetString(2, "");
      args.SetDictionary(3, dict);
      args.SetBinary(4, BinaryValue{3});
      args.SetSize(5);
      browser->SendProcessMessage(message);
    } else if (message->name == "Later") {
      Record([&] { later.push_back(message); }, EThreadId::UI);
    } else if (message->name == "Report") {
      Record([&] { reports.push_back(args.GetString(1)); }, EThreadId::UI);
    } else if (message->name == "Quick") {
      AnswerQuick(*message);
      browser->SendProcessMessage(message);
    }
  }
  bool AnswerProcessMessageAtOnce(const BrowserPtr&, ProcessMessage& message) override {
    if (message.name != "Quick") return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!host_.CurrentlyOn(EThreadId::UI)) ++answeredAtOnce;
    }
    AnswerQuick(message);
    return true;
  }
  EDecision OnBeforeBrowse(const BrowserPtr&, const FrameInfo&, const std::string& url, bool) override {
    bool cancel = false;
    Record(
        [&] {
          navigations.push_back(url);
          for (const auto& p : cancelPrefixes) cancel = cancel || url.rfind(p, 0) == 0;
        },
        EThreadId::UI);
    return cancel ? EDecision::Cancel : EDecision::Proceed;
  }
  std::optional<std::string> OnLoadError(const BrowserPtr&, const FrameInfo&, int code, const std::string&,
                                         const std::string& url) override {
    std::function<std::optional<std::string>(int, const std::string&)> page;
    Record(
        [&] {
          loadErrors.push_back(std::to_string(code) + " " + url);
          page = errorPage;
        },
        EThreadId::UI);
    return page ? page(code, url) : std::nullopt;
  }
  ResourceResponse OnResourceRequest(const BrowserPtr&, const FrameInfo&, const ResourceRequest& request) override {
    std::function<ResourceResponse(const ResourceRequest&)> answer;
    std::optional<Resource> resource;
    Record(
        [&] {
          requests.push_back(request.url);
          auto a = answers.find(request.url);
          if (a != answers.end()) answer = a->second;
          auto r = resources_.find(request.url);
          if (r != resources_.end()) resource = r->second;
        },
        EThreadId::IO);
    if (answer) return answer(request);
    if (!resource) return ResourceResponse::Default();
    return ResourceResponse::Respond(resource->mime, ResourceBody::FromString(resource->body), resource->status,
                                     resource->status == 200 ? "OK" : "Not Found");
  }
  bool GetViewRect(const BrowserPtr&, Rect& rect) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rect = view_;
    return true;
  }
  void OnPaint(const BrowserPtr&, EPaintElement element, const std::vector<Rect>&, const uint8_t* bgra, int width,
               int height) override {
    if (element != EPaintElement::View || width <= 0 || height <= 0) return;
    const uint8_t* p = bgra + (static_cast<size_t>(height / 2) * width + width / 2) * 4;
    Frame f{width, height, (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0],
            host_.CurrentlyOn(EThreadId::UI)};
    Record([&] { frames.push_back(f); }, EThreadId::UI);
  }
  void OnCursorChange(const BrowserPtr&, ECursorType cursor) override {
    Record([&] { cursors.push_back(cursor); }, EThreadId::UI);
  }

 private:
  struct Resource {
    std::string mime;
    std::string body;
    int status;
  };
  void AnswerQuick(ProcessMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    message.arguments.SetInt(1, 0);
    message.arguments.SetString(2, "");
    message.arguments.SetInt(3, static_cast<int>(later.size()));
    message.arguments.SetSize(4);
  }
  void Record(const std::function<void()>& change, EThreadId expected) {
    const bool onThread = host_.CurrentlyOn(expected);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!onThread) wrongThread = true;
      change();
    }
    changed_.notify_all();
  }

  BrowserHost& host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Resource> resources_;
  Rect view_{0, 0, 320, 200};
};

class RecordingHandler : public HostHandler {
 public:
  explicit RecordingHandler(BrowserHost& host) : host_(host) {}
  void OnContextInitialized() override {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized = true;
    onUi = host_.CurrentlyOn(EThreadId::UI);
    changed_.notify_all();
  }
  bool WaitInitialized() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return initialized; });
  }
  bool initialized = false;
  bool onUi = false;

 private:
  BrowserHost& host_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Makes the page act, the same way for both hosts: a call whose callback
// reports its arguments (as JSON, through the "Report" function), a script
// for the host to run that reports a text, a page painted in one colour.
class PageDriver {
 public:
  virtual ~PageDriver() = default;
  // The page calls window[name](callback, ...arguments); arguments is a JSON
  // array. The callback reports JSON.stringify of what it received.
  virtual void Call(const BrowserPtr& page, const std::string& name, const std::string& argumentsJson) = 0;
  virtual void CallWithoutArguments(const BrowserPtr& page, const std::string& name) = 0;
  // A script that makes the page report text.
  virtual std::string ReportScript(const std::string& text) = 0;
  virtual void Paint(const BrowserPtr& page, uint32_t rgb, int width, int height) = 0;
};

// For the real browser: everything is script that the host runs in the page.
class ScriptDriver : public PageDriver {
 public:
  void Call(const BrowserPtr& page, const std::string& name, const std::string& argumentsJson) override {
    page->ExecuteJavaScript("window[" + QuoteJsString(name) +
                            "].apply(null, [function () { Report(null, JSON.stringify("
                            "Array.prototype.slice.call(arguments))); }].concat(" +
                            argumentsJson + "));");
  }
  void CallWithoutArguments(const BrowserPtr& page, const std::string& name) override {
    page->ExecuteJavaScript("window[" + QuoteJsString(name) + "]();");
  }
  std::string ReportScript(const std::string& text) override {
    return "Report(null, " + QuoteJsString(text) + ");";
  }
  void Paint(const BrowserPtr& page, uint32_t rgb, int, int) override {
    char colour[16];
    snprintf(colour, sizeof(colour), "#%06x", rgb & 0xFFFFFF);
    // The script may run before the document has a body.
    page->ExecuteJavaScript(std::string("(function paint() { if (document.body) document.body.style.background = '") +
                            colour + "'; else setTimeout(paint, 10); })();");
  }
};

// For the fake: the scripted page does the same through its test controls.
class FakeDriver : public PageDriver {
 public:
  static FakeBrowser& Fake(const BrowserPtr& page) { return static_cast<FakeBrowser&>(*page); }
  void Call(const BrowserPtr& page, const std::string& name, const std::string& argumentsJson) override {
    JsonParseResult args = ParseJson(argumentsJson);
    ASSERT_TRUE(args.ok && args.value.GetList()) << args.error;
    std::weak_ptr<Browser> weak = page;
    Fake(page).PageCall(name, *args.value.GetList(), [weak](const ListValue& received) {
      auto self = weak.lock();
      if (!self) return;
      ListValue report;
      report.Append(Value(WriteJson(Value(received))));
      Fake(self).PageCall("Report", report, nullptr);
    });
  }
  void CallWithoutArguments(const BrowserPtr& page, const std::string& name) override {
    Fake(page).PageCallWithoutArguments(name);
  }
  std::string ReportScript(const std::string& text) override { return "report:" + text; }
  void Paint(const BrowserPtr& page, uint32_t rgb, int width, int height) override {
    Fake(page).Paint(EPaintElement::View, width, height, 0xFF000000u | rgb);
  }
  // Scripts of the form ReportScript makes report their text.
  static void InstallScriptHandler(const BrowserPtr& page) {
    Fake(page).SetScriptHandler([](FakeBrowser& self, const std::string& script) {
      if (script.rfind("report:", 0) != 0) return;
      ListValue report;
      report.Append(Value(script.substr(7)));
      self.PageCall("Report", report, nullptr);
    });
  }
};

// Numbers compare by value, so that a double the page writes as "2" equals 2.0.
inline bool SameJson(const Value& a, const Value& b) {
  auto isNumber = [](const Value& v) {
    return v.GetType() == EValueType::Int || v.GetType() == EValueType::Double;
  };
  if (isNumber(a) && isNumber(b)) return a.GetDouble() == b.GetDouble();
  if (a.GetType() != b.GetType()) return false;
  if (const ListValue* la = a.GetList()) {
    const ListValue* lb = b.GetList();
    if (la->GetSize() != lb->GetSize()) return false;
    for (size_t i = 0; i < la->GetSize(); ++i) {
      if (!SameJson(*la->Get(i), *lb->Get(i))) return false;
    }
    return true;
  }
  if (const DictionaryValue* da = a.GetDictionary()) {
    const DictionaryValue* db = b.GetDictionary();
    if (da->GetSize() != db->GetSize()) return false;
    for (const auto& [key, value] : da->Entries()) {
      const Value* other = db->Get(key);
      if (!other || !SameJson(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

inline ::testing::AssertionResult JsonIs(const std::string& actual, const std::string& expected) {
  JsonParseResult a = ParseJson(actual), e = ParseJson(expected);
  if (!a.ok) return ::testing::AssertionFailure() << "unreadable: " << actual << " (" << a.error << ")";
  if (!e.ok) return ::testing::AssertionFailure() << "bad expectation: " << expected;
  if (SameJson(a.value, e.value)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " is not " << expected;
}

}  // namespace compat::browser::testing
