// The browser process and the host's threads: starting Chromium with its
// switches and a profile folder, stopping it, and routing the pipe's events
// to the thread that handles each.

#include "browser/DevToolsCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "os/ToolProcess.h"

extern char** environ;

namespace compat::browser {

namespace {

std::string RandomSuffix() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> digits;
  char buf[20];
  snprintf(buf, sizeof(buf), "%08x%08x", digits(device), digits(device));
  return buf;
}

// Ours, for a browser that runs as another user: its home is that user's,
// and root's own per-user folders and session bus are not handed on.
std::vector<std::string> EnvironmentFor(const compat::InvokingUser& user) {
  static const char* const kDropped[] = {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                                         "XDG_STATE_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=",
                                         "XAUTHORITY=", "USER=", "LOGNAME="};
  std::vector<std::string> out;
  for (char** each = environ; each && *each; ++each) {
    bool dropped = false;
    for (const char* name : kDropped) dropped = dropped || strncmp(*each, name, strlen(name)) == 0;
    if (!dropped) out.emplace_back(*each);
  }
  out.push_back("HOME=" + (user.home.empty() ? std::string("/nonexistent") : user.home));
  if (!user.name.empty()) {
    out.push_back("USER=" + user.name);
    out.push_back("LOGNAME=" + user.name);
  }
  return out;
}

// What is inside goes as the user; the folder itself, then empty, as root
// (its parent may be root's). True when the folder is gone.
bool RemoveAsUser(const std::string& folder, const compat::InvokingUser& user) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!compat::DropToUser(user)) _exit(126);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 2);
    execl("/bin/rm", "rm", "-rf", "--", folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  while (waitpid(child, nullptr, 0) < 0) {
    if (errno != EINTR) break;
  }
  return rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

bool DevToolsCore::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Log(ELogLevel::Error, why);
    Stop();
    return false;
  };

  std::string program = settings_.browserPath.empty() ? compat::FindProgram("chromium")
                                                      : compat::FindProgram(settings_.browserPath);
  if (program.empty()) {
    return fail(settings_.browserPath.empty() ? "no chromium on PATH; name the browser program in the settings"
                                              : "the browser program " + settings_.browserPath + " cannot be run");
  }

  // The page is never rendered as root. Run as root, the browser runs as the
  // user who asked for the rights, in a fresh profile of that user's: root's
  // own profile folder is not one that user may use.
  runAs_.reset();
  if (geteuid() == 0) {
    compat::InvokingUser user;
    if (!compat::FindInvokingUser(user)) {
      return fail("the browser never runs as root, and no user who asked for administrator rights is known "
                  "(SUDO_UID, PKEXEC_UID)");
    }
    runAs_ = std::move(user);
  }

  std::error_code ec;
  if (runAs_) {
    std::string root = settings_.tempRoot;
    if (root.empty()) {
      const char* tmp = getenv("TMPDIR");
      root = tmp && tmp[0] == '/' ? tmp : "/tmp";
    }
    std::string pattern = root + "/quorin-browser-XXXXXX";
    if (!mkdtemp(pattern.data())) return fail("cannot make a profile folder: " + std::string(strerror(errno)));
    profileDir_ = pattern;
    ownProfile_ = true;
    if (chown(profileDir_.c_str(), runAs_->uid, runAs_->gid) != 0)
      return fail("cannot give the profile folder to the browser's user: " + std::string(strerror(errno)));
  } else if (settings_.cachePath.empty()) {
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
  focusName_ = "__quorinBridgeFocus" + suffix;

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
      // One page needs no renderer kept warm for the next one, nor the
      // address bar's pop-ups, which would keep a renderer of their own.
      "--disable-features=SpareRendererForSitePerProcess,WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
      "WebUIOmniboxFullPopup",
  };
  // The sandbox stays: the browser never runs as root.
  if (runAs_) {
    options.runAs = runAs_;
    options.environment = EnvironmentFor(*runAs_);
  }
  // The browser gets a temporary folder that is removed when it ends: the
  // folder of its single-instance socket is left behind whenever it is ended
  // without its own clean-up (each run of the launcher left one in /tmp).
  // A throwaway profile is that folder itself; a kept one, or one whose path
  // is too long for the socket's address (108 bytes, the browser's own 46
  // after it), gets a short folder of its own.
  {
    constexpr size_t kMaxTempPath = 60;
    if (ownProfile_ && profileDir_.size() <= kMaxTempPath) {
      browserTemp_ = profileDir_;
    } else {
      const char* tmp = getenv("TMPDIR");
      std::string root = tmp && tmp[0] == '/' && strlen(tmp) + 22 <= kMaxTempPath ? tmp : "/tmp";
      std::string pattern = root + "/quorin-browser-XXXXXX";
      if (!mkdtemp(pattern.data())) return fail("cannot make a temporary folder: " + std::string(strerror(errno)));
      ownTemp_ = pattern;
      browserTemp_ = pattern;
      if (runAs_ && chown(ownTemp_.c_str(), runAs_->uid, runAs_->gid) != 0)
        return fail("cannot give the temporary folder to the browser's user: " + std::string(strerror(errno)));
    }
    if (options.environment.empty()) {
      for (char** each = environ; each && *each; ++each) options.environment.emplace_back(*each);
    }
    std::erase_if(options.environment, [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; });
    options.environment.push_back("TMPDIR=" + browserTemp_);
  }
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
  for (const std::string& folder : {ownProfile_ ? profileDir_ : std::string(), ownTemp_}) {
    if (folder.empty()) continue;
    if (runAs_) {
      // The browser's user owns what is in it: root does not walk a tree that
      // user may change under it.
      if (!RemoveAsUser(folder, *runAs_)) Log(ELogLevel::Warning, "cannot remove the browser's folder " + folder);
    } else {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (ec) Log(ELogLevel::Warning, "cannot remove the browser's folder " + folder + ": " + ec.message());
    }
  }
  profileDir_.clear();
  ownProfile_ = false;
  ownTemp_.clear();
  browserTemp_.clear();
}

void DevToolsCore::OnEvent(DictionaryValue& message) {
  if (stopping_) return;
  auto shared = std::make_shared<DictionaryValue>(std::move(message));
  const std::string& method = shared->GetString("method");
  auto self = shared_from_this();
  if (method == "Fetch.requestPaused") {
    io_.Post([self, shared] { self->requests_.HandleRequestPaused(*shared); });
  } else if (method == "Page.screencastFrame") {
    // Acknowledged at once: while two frames wait for their acknowledgement
    // the browser drops every new one, and sends none of them later, so a
    // page that changed meanwhile would stay on an older picture.
    AcknowledgeFrame(*shared);
    const std::string session = shared->GetString("sessionId");
    // A loaded browser may send a frame after one taken later than it: the
    // older picture is passed over, or it would stay up until the page next
    // changes (a drop that seems undone, a menu still half open).
    double taken = 0;
    if (const DictionaryValue* params = shared->GetDictionary("params")) {
      if (const DictionaryValue* metadata = params->GetDictionary("metadata")) {
        taken = metadata->HasKey("monotonicTimestamp") ? metadata->GetDouble("monotonicTimestamp")
                                                       : metadata->GetDouble("timestamp");
      }
    }
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(framesMutex_);
      double& newestTaken = newestFrameTaken_[session];
      if (taken > 0 && taken < newestTaken) return;
      if (taken > 0) newestTaken = taken;
      std::shared_ptr<DictionaryValue>& newest = newestFrames_[session];
      post = newest == nullptr;
      newest = shared;
    }
    if (post) frames_.Post([self, session] { self->DecodeNewestFrame(session); });
  } else if (method == "Runtime.bindingCalled") {
    // Here, so that a call answered at once takes no turn on the UI thread.
    bool subframe = false;
    auto browser = BrowserForSession(shared->GetString("sessionId"), &subframe);
    const DictionaryValue* params = shared->GetDictionary("params");
    if (browser && !subframe && !browser->IsClosed() && params) browser->OnBindingCalled(*params);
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
  if (method == "Runtime.executionContextCreated") {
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
