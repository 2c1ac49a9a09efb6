/*
 * Carries calls from the page to the launcher and scripts back to the page. An incoming message
 * leaves a reply route, runs through the call table and is either answered in place or queued;
 * both kinds of reply are posted to the UI thread, where the route picks the browser and is used
 * up. Calls answered on the host's own thread skip the routes. Scripts go straight to the main
 * browser or wait in a list until they are flushed. One mutex guards the browser references and
 * that list, another the session rule, while the routes rely on staying on the UI thread.
 */
#include "host/ClientHandler.h"

#include <ctime>

#include "Logger.h"
#include "browser/Json.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "host/RecordConverters.h"

using compat::browser::BrowserPtr;
using compat::browser::EThreadId;
using compat::browser::EValueType;
using compat::browser::FrameInfo;
using compat::browser::ListValue;
using compat::browser::ProcessMessage;
using compat::browser::ProcessMessagePtr;
using compat::browser::Value;

namespace {

std::mutex gInstanceMutex;
// Callers receive their own shared reference, so a handler released meanwhile lives until they are
// done with it.
std::shared_ptr<ClientHandler> gInstance;

// Calls that keep the page busy without the player: they never count for the
// daily session event.
bool CountsForSession(int number) {
  return number != kClientExtensionCacheGlobalGameString && number != kClientExtensionAddCachedImages &&
         number != kClientExtensionDeleteCachedImages;
}

// One CPP_* statement: name(a, b, ...); with the argument forms of the page
// callbacks. Every text is an escaped literal, so that whatever native code
// holds arrives as one value.
class Script {
 public:
  explicit Script(const char* name) : text_(name) { text_ += '('; }
  Script& Id(uint64_t value) { return Raw(std::to_string(value)); }
  Script& Count(uint32_t value) { return Raw(std::to_string(value)); }
  Script& Flag(bool value) { return Raw(value ? "1" : "0"); }
  Script& WordFlag(bool value) { return Raw(value ? "true" : "false"); }
  Script& Text(const std::string& value) {
    Separate();
    compat::browser::AppendJsString(value, '"', text_);
    return *this;
  }
  // Passes JSON as one single-quoted string literal, so the page receives text and not an object.
  Script& Json(const std::string& value) {
    Separate();
    compat::browser::AppendJsString(value, '\'', text_);
    return *this;
  }
  // The next argument follows a comma without a blank.
  Script& Tight() {
    // Holds for one argument only, as Separate resets it. Count(3).Tight().Count(10) gives "3,10",
    // where two plain counts give "3, 10".
    tight_ = true;
    return *this;
  }
  std::string Done() { return text_ + ");"; }

 private:
  Script& Raw(const std::string& value) {
    Separate();
    text_ += value;
    return *this;
  }
  // Must run before the argument's own text is appended. The first argument gets no comma.
  void Separate() {
    if (!first_) text_ += tight_ ? "," : ", ";
    first_ = false;
    tight_ = false;
  }
  std::string text_;
  bool first_ = true;
  bool tight_ = false;
};

// The argument list of a message as the executors read it.
ListValue ToList(const std::vector<ExtensionValue>& values) {
  ListValue list;
  for (size_t i = 0; i < values.size(); ++i) list.Set(i, values[i]);
  return list;
}

std::vector<ExtensionValue> ToVector(const ListValue& list) { return std::vector<ExtensionValue>(list.begin(), list.end()); }

}  // namespace

// ---- instance ----

ClientHandler::ClientHandler(Settings settings) : settings_(std::move(settings)) {
  // Reads settings_ and not the parameter, which has already been moved from. The context keeps
  // its own copies, so a later change to one must be made in both.
  context_.services = settings_.services;
  context_.games = settings_.games;
  context_.client = this;
  context_.countryCodeReady = settings_.countryCodeReady;
  context_.clearPendingLegalDocs = settings_.clearPendingLegalDocs;
  context_.application = settings_.application;
}

ClientHandler::~ClientHandler() = default;

void ClientHandler::CreateInstance(Settings settings) {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  // The settings of a second call are dropped and the first instance stays as it is.
  if (gInstance) return;
  // The name map is filled here, once, before any page call can arrive.
  (void)FindClientExtensionId("");
  gInstance = std::make_shared<ClientHandler>(std::move(settings));
  // The page slot takes a raw pointer that keeps nothing alive, which is why ReleaseInstance has
  // to clear it.
  if (LauncherServices* services = gInstance->settings_.services) services->page.Set(gInstance.get());
}

std::shared_ptr<ClientHandler> ClientHandler::GetInstance() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  return gInstance;
}

void ClientHandler::ReleaseInstance() {
  std::shared_ptr<ClientHandler> instance;
  {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // Taking the instance out first makes GetInstance return null, so replies already posted are
    // dropped. Closing the browsers happens after the lock is released, because a callback that
    // asks for the instance would otherwise block on the same mutex.
    instance.swap(gInstance);
  }
  if (!instance) return;
  instance->CloseBrowsers();
  // Clears the slot only if it still points to this handler, so that another page client
  // registered since then is kept.
  if (LauncherServices* services = instance->settings_.services; services && services->page.Get() == instance.get()) {
    services->page.Set(nullptr);
  }
}

void ClientHandler::SetGameManager(GameManager* games) {
  // The game manager is held twice, here and in the context that the executors read; both must
  // change together.
  settings_.games = games;
  context_.games = games;
}

int64_t ClientHandler::Now() const {
  return settings_.now ? settings_.now() : static_cast<int64_t>(std::time(nullptr));
}

// False when there is no host or the host refuses the task; the task then does not run.
bool ClientHandler::PostToUi(std::function<void()> task) {
  return settings_.host != nullptr && settings_.host->PostTask(EThreadId::UI, std::move(task));
}

// ---- page calls ----

void ClientHandler::OnProcessMessageReceived(const BrowserPtr& browser, ProcessMessagePtr message) {
  if (!message) return;
  // The route is stored before the call runs, so that it exists by the time a reply is looked up,
  // whether the call is answered now or after queueing.
  routes_.push_back({message->arguments.GetInt(0), browser});
  ExtensionRequest request;
  ListValue copy;
  CopyListValue(copy, message->arguments);
  request.message = std::make_shared<ExtensionMessage>(message->name, ToVector(copy));
  HandleExtensionRequest(request, true);
}

// True means that the request was taken, not that it was answered: an empty request, an unknown
// name and a queued call return true as well.
bool ClientHandler::HandleExtensionRequest(const ExtensionRequest& request, bool countAsPageActivity) {
  if (!request.message) return true;
  // Only the table's names can come from the page; anything else runs nothing.
  int number = FindClientExtensionId(request.message->GetName());
  if (number < 0) return true;
  // A request without the marker is still run or queued, but no reply is posted for it here and it
  // does not count as page activity.
  const bool fromPage = request.marker == kExtensionRequestMarker;
  auto reply = ProcessMessage::Create(request.message->GetName());
  // The call works on the reply's own list and overwrites it in place. If it has to be queued,
  // this reply is discarded and the original request goes on.
  reply->arguments = ToList(request.message->Arguments());
  if (ExecuteExtensionCall(number, reply->arguments)) {
    if (fromPage) {
      // Posted also when already on the UI thread, so the reply leaves after the current work.
      std::weak_ptr<ClientHandler> weak = weak_from_this();
      PostToUi([weak, reply] {
        // The handler may be gone or released by the time the task runs. The weak pointer covers
        // the first case and the comparison with the current instance the second.
        if (auto self = weak.lock(); self && GetInstance() == self) self->SendReplyToPage(reply);
      });
    }
  } else if (settings_.queueRequest) {
    settings_.queueRequest(request);
  }
  if (countAsPageActivity && fromPage) CountPageActivity(number);
  return true;
}

bool ClientHandler::AnswerProcessMessageAtOnce(const BrowserPtr& /*browser*/, ProcessMessage& message) {
  const int number = FindClientExtensionId(message.name);
  if (number < 0 || !IsAnsweredOnAnyThread(number)) return false;
  // Better a turn on the UI thread than the host's pipe waiting for a writer.
  if (context_.games != nullptr && context_.games->Lock().WriterActive()) return false;
  // After ReleaseInstance the UI thread's path drops the reply.
  if (GetInstance().get() != this) return false;
  // The reply replaces the arguments in the message itself, so no route is stored. Until this call
  // succeeds the message is unchanged, and false leaves it fit for the normal path.
  if (!ExecuteExtensionCall(number, message.arguments)) return false;
  CountPageActivity(number);
  return true;
}

void ClientHandler::CountPageActivity(int number) {
  bool counted = false;
  {
    std::lock_guard<std::mutex> lock(activityMutex_);
    // The session starts once more than 10 seconds have passed since the page reported ready, and
    // then stays started. With ready at 1000, a call at 1010 is too early and one at 1011 starts
    // it. The test comes before the time is updated, so a repeated UIReady is measured against the
    // earlier one. Zero means that the page has not reported yet.
    if (!sessionStarted_ && uiReadyTime_ > 0 && Now() > uiReadyTime_ + 10) sessionStarted_ = true;
    if (number == kClientExtensionUIReady) uiReadyTime_ = Now();
    // The excluded calls can still start the session above; they just do not trigger the event
    // themselves.
    counted = sessionStarted_ && CountsForSession(number);
  }
  // Sent after the lock is released, so other threads that count activity do not wait for
  // telemetry.
  if (counted && settings_.services != nullptr) settings_.services->telemetry.SendDailySessionEvent();
}

void ClientHandler::SendExtensionReply(const std::shared_ptr<ExtensionMessage>& message) {
  if (!message) return;
  auto reply = ProcessMessage::Create(message->GetName());
  // The reply is built on the calling thread; only the sending is posted, because routes_ belongs
  // to the UI thread.
  reply->arguments = ToList(message->Arguments());
  std::weak_ptr<ClientHandler> weak = weak_from_this();
  PostToUi([weak, reply] {
    if (auto self = weak.lock(); self && GetInstance() == self) self->SendReplyToPage(reply);
  });
}

void ClientHandler::SendReplyToPage(const ProcessMessagePtr& message) {
  // A request the launcher built itself has no request number and no page.
  if (!message || message->arguments.GetType(0) != EValueType::Int) return;
  int32_t number = message->arguments.GetInt(0);
  // The oldest route with this number wins and is removed, so each route delivers one reply. If
  // none is left, for example after the page was reloaded, the reply is dropped.
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    if (it->number != number) continue;
    // Copied before the erase, which destroys the route and invalidates the iterator.
    BrowserPtr browser = it->browser;
    routes_.erase(it);
    if (browser) browser->SendProcessMessage(message);
    return;
  }
}

void ClientHandler::OnScriptContextReleased(const BrowserPtr& browser, const FrameInfo& /*frame*/) {
  // The document that made these calls has gone (reload, navigation): their
  // replies must not reach the next one.
  std::erase_if(routes_, [&](const ReplyRoute& route) { return route.browser && route.browser->IsSame(*browser); });
}

// ---- scripts ----

void ClientHandler::ExecuteJavaScript(const std::string& script) {
  // The lock is held while the script is handed over, so scripts from several threads reach the
  // browser one at a time. Those sent before the main browser exists stay in the list until
  // FlushPendingJavaScript runs; OnAfterCreated does not run them.
  std::lock_guard<std::mutex> lock(mutex_);
  if (mainBrowser_) {
    mainBrowser_->ExecuteJavaScript(script);
  } else {
    pendingScripts_.push_back(script);
  }
}

void ClientHandler::FlushPendingJavaScript() {
  // Under the one lock, so that a script sent meanwhile cannot overtake the
  // queued ones, and a browser that goes meanwhile keeps the rest queued.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mainBrowser_) return;
  for (const std::string& script : pendingScripts_) mainBrowser_->ExecuteJavaScript(script);
  pendingScripts_.clear();
}

void ClientHandler::NotifyGameStateChange(uint64_t product, const std::string& state) {
  ExecuteJavaScript(Script("CPP_GameStateChangeCallback").Id(product).Text(state).Done());
}

void ClientHandler::NotifyConnectionStateChange(const std::string& state) {
  ExecuteJavaScript(Script("CPP_ConnectionStateChangeCallback").Text(state).Done());
}

void ClientHandler::NotifyOptionalContentBranchStateChange(uint64_t branch, bool installed) {
  // This callback takes the words true and false, where the other flags are sent as 1 and 0.
  ExecuteJavaScript(Script("CPP_OptionalContentBranchStateChangeCallback").Id(branch).WordFlag(installed).Done());
}

void ClientHandler::NotifyError(uint64_t product, const std::string& key, bool showModal,
                                const std::string& extendedCode, bool returnToLogin) {
  ExecuteJavaScript(Script("CPP_NotifyErrorCallback")
                        .Id(product)
                        .Text(StripRvnKeyPrefix(key))
                        .Flag(showModal)
                        .Text(extendedCode)
                        .Tight()
                        .Flag(returnToLogin)
                        .Done());
}

void ClientHandler::NotifyOperationFinished(uint64_t product, const std::string& operation, bool success,
                                            const std::string& resultJson) {
  ExecuteJavaScript(
      Script("CPP_OperationFinishedCallback").Id(product).Text(operation).Flag(success).Json(resultJson).Done());
}

void ClientHandler::ConfirmLaunch(uint64_t product) { ExecuteJavaScript(Script("CPP_ConfirmLaunch").Id(product).Done()); }

void ClientHandler::ConfirmUninstall(uint64_t product, const std::string& title, bool canUninstall, bool closeAfter) {
  ExecuteJavaScript(
      Script("CPP_ConfirmUninstallCallback").Id(product).Text(title).Flag(canUninstall).Flag(closeAfter).Done());
}

void ClientHandler::NotifyInstallRequest(uint64_t product, const std::string& name) {
  ExecuteJavaScript(Script("CPP_InstallRequestCallback").Id(product).Text(name).Done());
}

void ClientHandler::NotifyDependencyStart(uint64_t product, uint64_t dependency, const std::string& name, int number,
                                          int total) {
  // Positions count from 1; a negative one from a caller's fault reads as 0.
  const uint32_t position = number > 0 ? static_cast<uint32_t>(number) : 0;
  // Clamped like the position: a plain cast would turn -1 into 4294967295.
  const uint32_t count = total > 0 ? static_cast<uint32_t>(total) : 0;
  ExecuteJavaScript(
      Script("CPP_DependencyStartCallback").Id(product).Id(dependency).Text(name).Count(position).Count(count).Done());
}

void ClientHandler::NotifyDependencyEnd(uint64_t product, uint64_t dependency) {
  ExecuteJavaScript(Script("CPP_DependencyEndCallback").Id(product).Id(dependency).Done());
}

void ClientHandler::NotifyHardwareInfoUpdated(bool success) {
  ExecuteJavaScript(Script("CPP_HardwareInfoUpdatedCallback").Flag(success).Done());
}

void ClientHandler::NotifyDiagnosticTestProgress(uint32_t done, uint32_t total) {
  ExecuteJavaScript(Script("CPP_DiagnosticTestProgress").Count(done).Tight().Count(total).Done());
}

void ClientHandler::NotifyDiagnosticTestComplete(bool success) {
  ExecuteJavaScript(Script("CPP_DiagnosticTestComplete").Flag(success).Done());
}

void ClientHandler::NotifyClientVisibility(const std::string& state) {
  ExecuteJavaScript(Script("CPP_ClientVisibilityCallback").Text(state).Done());
}

void ClientHandler::NotifyClientWindowState(const std::string& state) {
  ExecuteJavaScript(Script("CPP_ClientWindowStateCallback").Text(state).Done());
}

// ---- browsers ----

void ClientHandler::OnAfterCreated(const BrowserPtr& browser) {
  BrowserPtr closing;
  bool main = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first browser that is not a pop-up becomes the main one. Any other takes the single
    // secondary slot and displaces its previous holder.
    main = !mainBrowser_ && !browser->IsPopup();
    if (main) {
      mainBrowser_ = browser;
    } else {
      closing = std::move(secondaryBrowser_);
      secondaryBrowser_ = browser;
    }
  }
  // Closed outside the lock, because closing can lead to OnBeforeClose, which takes the same
  // mutex.
  if (closing) closing->CloseBrowser(true);
  if (!main) return;
  // A windowless browser has no native window to move, so there is nothing to resize.
  LoadUrlWhitelist();
  Rovanel::Logger::Log("Host Browser: CEF 3.2785.1486.g8c4ba9f", Rovanel::Logger::Info);
}

void ClientHandler::OnBeforeClose(const BrowserPtr& browser) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From here on new scripts are queued again. Closing any other browser leaves the main reference
  // alone.
  if (mainBrowser_ && mainBrowser_->IsSame(*browser)) mainBrowser_.reset();
}

compat::browser::ResourceResponse ClientHandler::OnResourceRequest(const BrowserPtr& /*browser*/,
                                                                  const FrameInfo& /*frame*/,
                                                                  const compat::browser::ResourceRequest& request) {
  return settings_.resources ? settings_.resources(request) : compat::browser::ResourceResponse::Default();
}

std::vector<std::string> ClientHandler::PendingScripts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingScripts_;
}

BrowserPtr ClientHandler::GetMainBrowser() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mainBrowser_;
}

void ClientHandler::CloseBrowsers() {
  BrowserPtr main;
  BrowserPtr secondary;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The references are emptied under the lock and the browsers closed after it, so OnBeforeClose
    // can take the mutex and scripts sent meanwhile are queued.
    main = std::move(mainBrowser_);
    secondary = std::move(secondaryBrowser_);
  }
  if (main) main->CloseBrowser(true);
  if (secondary) secondary->CloseBrowser(true);
  // Replies that arrive later find no route and are dropped.
  routes_.clear();
}
