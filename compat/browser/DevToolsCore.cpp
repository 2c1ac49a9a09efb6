// The browser process and the host's threads: starting Chromium with its
// switches and a profile folder, stopping it, and routing the pipe's events
// to the thread that handles each.

#include "browser/DevToolsCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace compat::browser {

namespace {

std::string RandomSuffix() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> digits;
  char buf[20];
  snprintf(buf, sizeof(buf), "%08x%08x", digits(device), digits(device));
  return buf;
}

}  // namespace

bool DevToolsCore::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Log(ELogLevel::Error, why);
    Stop();
    return false;
  };

  std::string program = settings_.browserPath.empty() ? FindProgramOnPath("chromium")
                                                      : FindProgramOnPath(settings_.browserPath);
  if (program.empty()) {
    return fail(settings_.browserPath.empty() ? "no chromium on PATH; name the browser program in the settings"
                                              : "the browser program " + settings_.browserPath + " cannot be run");
  }

  std::error_code ec;
  if (settings_.cachePath.empty()) {
    std::string root = settings_.tempRoot;
    if (root.empty()) {
      const char* tmp = getenv("TMPDIR");
      root = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = root + "/quorin-browser-XXXXXX";
    if (!mkdtemp(pattern.data())) return fail("cannot make a profile folder in " + root + ": " + strerror(errno));
    profileDir_ = pattern;
    ownProfile_ = true;
  } else {
    std::filesystem::create_directories(settings_.cachePath, ec);
    if (ec) return fail("cannot make the profile folder " + settings_.cachePath + ": " + ec.message());
    chmod(settings_.cachePath.c_str(), 0700);
    profileDir_ = settings_.cachePath;
  }

  const std::string suffix = RandomSuffix();
  bindingName_ = "__quorinBridgeSend" + suffix;
  receiverName_ = "__quorinBridgeReply" + suffix;

  DevToolsConnection::Options options;
  options.program = program;
  options.logFile = settings_.browserLogFile;
  if (const char* trace = getenv("QUORIN_BROWSER_TRACE"); trace && *trace) options.traceFile = trace;
  options.log = settings_.log;
  options.args = {
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profileDir_,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-quic",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-popup-blocking",
      "--password-store=basic",
      "--force-device-scale-factor=1",
      // One page needs no renderer kept warm for the next one.
      "--disable-features=SpareRendererForSitePerProcess",
  };
  // The renderer sandbox needs user namespaces that root does not get.
  if (geteuid() == 0) options.args.push_back("--no-sandbox");
  if (settings_.softwareRendering) options.args.push_back("--disable-gpu-compositing");
  if (settings_.disableWebGL) options.args.push_back("--disable-webgl");
  if (settings_.universalAccessFromFileUrls) options.args.push_back("--allow-file-access-from-files");
  for (const auto& s : settings_.switches) {
    if (s.empty()) continue;
    options.args.push_back(s.rfind("--", 0) == 0 ? s : "--" + s);
  }
  options.args.push_back("about:blank");

  ui_.Start();
  io_.Start();
  frames_.Start();

  std::weak_ptr<DevToolsCore> weak = shared_from_this();
  std::string why;
  if (!connection_.Start(
          options,
          [weak](DictionaryValue& message) {
            if (auto self = weak.lock()) self->OnEvent(message);
          },
          [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->OnPipeClosed(reason);
          },
          &why)) {
    return fail(why);
  }

  const auto timeout = settings_.startTimeout;
  if (!connection_.Call("Browser.getVersion", {}, "", timeout, &why)) return fail("the browser did not start: " + why);

  DictionaryValue attach;
  attach.SetBool("autoAttach", true);
  attach.SetBool("waitForDebuggerOnStart", true);
  attach.SetBool("flatten", true);
  ListValue filter;
  DictionaryValue pages;
  pages.SetString("type", "page");
  filter.Append(Value(std::move(pages)));
  attach.SetList("filter", std::move(filter));
  if (!connection_.Call("Target.setAutoAttach", attach, "", timeout, &why)) return fail(why);

  auto targets = connection_.Call("Target.getTargets", {}, "", timeout, &why);
  if (!targets) return fail(why);
  std::vector<std::string> initial;
  if (const ListValue* infos = targets->GetList("targetInfos")) {
    for (const Value& v : *infos) {
      const DictionaryValue* info = v.GetDictionary();
      if (info && info->GetString("type") == "page") initial.push_back(info->GetString("targetId"));
    }
  }
  auto self = shared_from_this();
  ui_.Post([self, initial] { self->initialTargets_ = initial; });

  running_ = true;
  if (handler_) {
    auto handler = handler_;
    ui_.Post([handler] { handler->OnContextInitialized(); });
  }
  return true;
}

void DevToolsCore::Stop() {
  running_ = false;
  stopping_ = true;
  connection_.Stop(std::chrono::seconds(3));
  frames_.Stop();
  io_.Stop();
  ui_.Stop();
  std::map<std::string, SessionEntry> sessions;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions.swap(sessions_);
  }
  for (auto& [id, entry] : sessions) entry.browser->MarkClosed();
  for (auto& [id, browser] : byTarget_) browser->MarkClosed();
  byTarget_.clear();
  pendingCreates_.clear();
  requests_.Clear();
  if (ownProfile_ && !profileDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profileDir_, ec);
    if (ec) Log(ELogLevel::Warning, "cannot remove the profile folder " + profileDir_ + ": " + ec.message());
  }
  profileDir_.clear();
  ownProfile_ = false;
}

void DevToolsCore::OnEvent(DictionaryValue& message) {
  if (stopping_) return;
  auto shared = std::make_shared<DictionaryValue>(std::move(message));
  const std::string& method = shared->GetString("method");
  auto self = shared_from_this();
  if (method == "Fetch.requestPaused") {
    io_.Post([self, shared] { self->requests_.HandleRequestPaused(*shared); });
  } else if (method == "Page.screencastFrame") {
    frames_.Post([self, shared] { self->HandleFrame(*shared); });
  } else {
    ui_.Post([self, shared] { self->HandleUiEvent(*shared); });
  }
}

void DevToolsCore::OnPipeClosed(const std::string& reason) {
  auto self = shared_from_this();
  ui_.Post([self, reason] {
    self->Log(ELogLevel::Error, "the browser has gone: " + reason);
    auto browsers = std::move(self->byTarget_);
    self->byTarget_.clear();
    {
      std::lock_guard<std::mutex> lock(self->sessionsMutex_);
      self->sessions_.clear();
    }
    for (auto& [id, browser] : browsers) {
      if (browser->IsClosed()) continue;
      browser->MarkClosed();
      if (!self->stopping_) browser->Client()->OnBeforeClose(browser);
    }
  });
}

void DevToolsCore::HandleUiEvent(const DictionaryValue& message) {
  if (stopping_) return;
  const std::string& method = message.GetString("method");
  const std::string& session = message.GetString("sessionId");
  static const DictionaryValue kEmpty;
  const DictionaryValue* params = message.GetDictionary("params");
  if (!params) params = &kEmpty;

  if (method == "Target.attachedToTarget") return OnAttached(session, *params);
  if (method == "Target.detachedFromTarget") return OnDetached(*params);
  if (method == "Inspector.targetCrashed") {
    Log(ELogLevel::Error, "the page's renderer crashed");
    return;
  }
  bool subframe = false;
  auto browser = BrowserForSession(session, &subframe);
  if (!browser || subframe || browser->IsClosed()) return;
  if (method == "Runtime.bindingCalled") {
    browser->OnBindingCalled(*params);
  } else if (method == "Runtime.executionContextCreated") {
    if (const DictionaryValue* context = params->GetDictionary("context")) browser->OnContextCreated(*context);
  } else if (method == "Runtime.executionContextDestroyed") {
    browser->OnContextDestroyed(params->GetInt("executionContextId"));
  } else if (method == "Runtime.executionContextsCleared") {
    browser->OnContextsCleared();
  } else if (method == "Page.frameNavigated") {
    if (const DictionaryValue* frame = params->GetDictionary("frame")) browser->OnFrameNavigated(*frame);
  } else if (method == "Page.navigatedWithinDocument") {
    browser->OnNavigatedWithinDocument(*params);
  } else if (method == "Input.dragIntercepted") {
    browser->OnDragIntercepted(*params);
  }
}

}  // namespace compat::browser
