/*
 * Joins the browser, its client handler and the Qt window behind the hooks of
 * MakeLauncherPageHost. createHandler must come before start; at the end clearView frees waiting
 * page calls, releaseHandler needs the browser still running, and stop comes last. Frames travel
 * from the client handler through a BufferView into the widget's ViewBuffer, and input goes back
 * through HandlerViewInput. Work for Qt is queued from the browser's UI thread, which waits for an
 * answer only in AskQtThread. Atomics carry the first paint, the window state and the shutdown
 * between the threads.
 */
#include "app/LauncherPageHost.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "Logger.h"
#include "app/LauncherConfig.h"
#include "browser/BrowserHost.h"
#include "games/GamePlatformInterface_Win.h"
#include "games/LauncherServices.h"
#include "games/RVNManager.h"
#include "host/ClientCefProcessHandler.h"
#include "host/ClientHandler.h"
#include "host/PageApplication.h"
#include "host/resources/CefInternalResourceManager.h"
#include "host/resources/ResourcePath.h"
#include "host/views/QtCefOpenGLWidget.h"
#include "host/views/QtCefSoftwareWidget.h"
#include "host/views/ViewBuffer.h"
#include "host/views/ViewInput.h"
#include "shell/Localization.h"
#include "shell/QtClientMainWindow.h"

using compat::browser::BrowserPtr;
using compat::browser::ECursorType;
using compat::browser::EPaintElement;
using compat::browser::EThreadId;
using compat::browser::Rect;
using compat::browser::ResourceRequest;
using compat::browser::ResourceResponse;
using Rovanel::Logger;

namespace {

// Bigger drag images are not copied (the page's own images are far smaller).
constexpr size_t kMaxDragImageBytes = 64u << 20;

// Pointer shares the final return with values outside the list, so an unknown cursor becomes the
// arrow. Without a default label the compiler can warn when a new cursor type is not handled.
Qt::CursorShape CursorShapeOf(ECursorType cursor) {
  switch (cursor) {
    case ECursorType::Cross:
      return Qt::CrossCursor;
    case ECursorType::Hand:
      return Qt::PointingHandCursor;
    case ECursorType::IBeam:
      return Qt::IBeamCursor;
    case ECursorType::Wait:
      return Qt::WaitCursor;
    case ECursorType::Help:
      return Qt::WhatsThisCursor;
    case ECursorType::Progress:
      return Qt::BusyCursor;
    case ECursorType::Move:
      return Qt::SizeAllCursor;
    case ECursorType::NotAllowed:
      return Qt::ForbiddenCursor;
    case ECursorType::EastWestResize:
      return Qt::SizeHorCursor;
    case ECursorType::NorthSouthResize:
      return Qt::SizeVerCursor;
    case ECursorType::NorthEastSouthWestResize:
      return Qt::SizeBDiagCursor;
    case ECursorType::NorthWestSouthEastResize:
      return Qt::SizeFDiagCursor;
    case ECursorType::ColumnResize:
      return Qt::SplitHCursor;
    case ECursorType::RowResize:
      return Qt::SplitVCursor;
    case ECursorType::Grab:
      return Qt::OpenHandCursor;
    case ECursorType::Grabbing:
      return Qt::ClosedHandCursor;
    case ECursorType::None:
      return Qt::BlankCursor;
    case ECursorType::Pointer:
      break;
  }
  return Qt::ArrowCursor;
}

// Set once a frame of the page has reached the main window's view.
std::atomic<bool> gPainted{false};

// The registered widget's frame record as the client handler's view. Detach
// waits for a frame being written and then lets none through, so the record
// may go as soon as it returns.
class BufferView final : public BrowserView {
 public:
  // The buffer is not owned, and a plain pointer does not notice its end, so Detach must be called
  // before the buffer goes. The QPointer turns null by itself when the widget is destroyed.
  BufferView(ViewBuffer* buffer, QPointer<QWidget> widget) : buffer_(buffer), widget_(std::move(widget)) {}

  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_ = nullptr;
    widget_.clear();
  }
  // The null check keeps a detached view from matching a null argument.
  bool Holds(const ViewBuffer* buffer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_ != nullptr && buffer_ == buffer;
  }

  // A detached view reports 0, as Height() does.
  int Width() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_ ? buffer_->GetViewRect().width : 0;
  }
  int Height() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_ ? buffer_->GetViewRect().height : 0;
  }
  void Paint(EPaintElement element, const std::vector<Rect>& dirty, const uint8_t* bgra, int width,
             int height) override {
    // The lock covers the whole write and not just the null check; this is what makes Detach wait
    // for a running frame.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buffer_) return;
    buffer_->Paint(element, dirty, bgra, width, height);
    // Popup frames and empty frames do not count as the page being visible. The flag is never set
    // back.
    if (element == EPaintElement::View && width > 0 && height > 0) gPainted = true;
  }
  void ShowPopup(bool show) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_) buffer_->ShowPopup(show);
  }
  void SetPopupPosition(int x, int y) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_) buffer_->SetPopupPosition(x, y);
  }
  void SetCursor(ECursorType cursor) override {
    // Copied under the lock, because Detach may clear the member on another thread; the lock is
    // let go before anything is posted.
    QPointer<QWidget> widget;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      widget = widget_;
    }
    if (widget.isNull() || QCoreApplication::instance() == nullptr) return;
    // The widget is the Qt thread's; the pointer is checked again there.
    const Qt::CursorShape shape = CursorShapeOf(cursor);
    // Posted to the application object and not to the widget, which may be destroyed before the
    // call runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [widget, shape] {
          if (widget) widget->setCursor(shape);
        },
        Qt::QueuedConnection);
  }
  void SetDragImage(const std::vector<uint8_t>& pixels, int x, int y, int width, int height) override {
    // Comes before the casts below: a negative size would turn into a huge unsigned one.
    if (width <= 0 || height <= 0) return;
    // Four bytes for each pixel: 100 x 50 needs 20000 bytes. The limit still admits 4096 x 4096,
    // which is exactly 64 MiB.
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4u;
    if (bytes > kMaxDragImageBytes || pixels.size() != bytes) return;
    // The copy is made before the lock is taken, so a large image does not hold up painting. The
    // buffer then becomes its owner.
    PixelBuffer copy(new uint8_t[bytes]);
    std::memcpy(copy.get(), pixels.data(), bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_) buffer_->SetDragImage(std::move(copy), x, y, width, height);
  }
  void ShowDragImage(bool show) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_) buffer_->ShowDragImage(show);
  }
  void MoveDragImage(int x, int y) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_) buffer_->MoveDragImage(x, y);
  }

 private:
  // Guards both pointers below; mutable because the const getters lock it too.
  mutable std::mutex mutex_;
  ViewBuffer* buffer_;
  QPointer<QWidget> widget_;
};

// The view widgets' way to the client handler, found anew at every event.
class HandlerViewInput final : public ViewInput {
 public:
  void SendMouseClick(int x, int y, bool left, bool right, bool released, int clickCount,
                      uint32_t qtModifiers) override {
    // The shared pointer keeps the handler alive for the length of the call, even if it is
    // released meanwhile on another thread. Without a handler the event is dropped. The other Send
    // methods work the same way.
    if (auto handler = ClientHandler::GetInstance()) {
      handler->SendMouseClick(x, y, left, right, released, clickCount, static_cast<int>(qtModifiers));
    }
  }
  void SendMouseMove(int x, int y, bool leaves, uint32_t qtModifiers) override {
    if (auto handler = ClientHandler::GetInstance())
      handler->SendMouseMove(x, y, leaves, static_cast<int>(qtModifiers));
  }
  void SendMouseWheel(int x, int y, int deltaX, int deltaY, uint32_t qtModifiers) override {
    if (auto handler = ClientHandler::GetInstance()) {
      handler->SendMouseWheel(x, y, deltaX, deltaY, static_cast<int>(qtModifiers));
    }
  }
  void SendKeyDown(int windowsKeyCode, uint32_t qtModifiers) override {
    if (auto handler = ClientHandler::GetInstance())
      handler->SendKeyDown(windowsKeyCode, static_cast<int>(qtModifiers));
  }
  void SendKeyChar(int character, uint32_t qtModifiers) override {
    if (auto handler = ClientHandler::GetInstance()) handler->SendKeyChar(character, static_cast<int>(qtModifiers));
  }
  void SendKeyUp(int windowsKeyCode, uint32_t qtModifiers) override {
    if (auto handler = ClientHandler::GetInstance()) handler->SendKeyUp(windowsKeyCode, static_cast<int>(qtModifiers));
  }
  void SendFocus(bool focused) override {
    if (auto handler = ClientHandler::GetInstance()) handler->SendFocus(focused);
  }
  BrowserPtr GetMainBrowser() const override {
    auto handler = ClientHandler::GetInstance();
    return handler ? handler->GetMainBrowser() : nullptr;
  }

  // Exchanges the registered target; a null buffer just removes it. The exchange happens under the
  // lock, while the calls to the old view and to the client handler come after it, so this mutex
  // is not held during a wait for a frame.
  void SetRenderTarget(ViewBuffer* buffer) override {
    std::shared_ptr<BufferView> previous;
    std::shared_ptr<BufferView> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::move(target_);
      if (buffer) target_ = std::make_shared<BufferView>(buffer, cursorWidget_);
      next = target_;
    }
    // The old view is cut off before the handler learns of the new one. A frame arriving in
    // between is lost rather than written into a buffer that may be going away.
    if (previous) previous->Detach();
    if (auto handler = ClientHandler::GetInstance()) handler->SetView(next);
  }
  void ClearRenderTarget(ViewBuffer* buffer) override {
    std::shared_ptr<BufferView> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the buffer registered now may clear the target. A widget that goes after its
      // successor has registered must not take the successor's view away.
      if (!target_ || !target_->Holds(buffer)) return;
      previous = std::move(target_);
    }
    previous->Detach();
    if (auto handler = ClientHandler::GetInstance()) handler->SetView(nullptr);
  }
  // Whatever is registered stops receiving frames.
  void ClearAll() {
    std::shared_ptr<BufferView> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::move(target_);
    }
    // Unlike ClearRenderTarget this asks for no buffer, and the handler loses its view even when
    // nothing was registered here.
    if (previous) previous->Detach();
    if (auto handler = ClientHandler::GetInstance()) handler->SetView(nullptr);
  }
  // The widget whose cursor follows the page's (the next registration's).
  void SetCursorWidget(QWidget* widget) {
    std::lock_guard<std::mutex> lock(mutex_);
    cursorWidget_ = widget;
  }

 private:
  std::mutex mutex_;
  // The client handler shares this object and may keep it longer; once detached, its calls do
  // nothing.
  std::shared_ptr<BufferView> target_;
  QPointer<QWidget> cursorWidget_;
};

std::shared_ptr<HandlerViewInput>& ViewInputInstance() {
  // Made at the first call and shared from then on by the widgets and the hooks.
  static auto instance = std::make_shared<HandlerViewInput>();
  return instance;
}

// What the run makes for the page; the Qt thread's alone, except the
// application's side of the page calls, which the browser's UI thread reads
// once it is made.
struct PageHostState {
  // Made once by CreateHandler. StopHost stops it but does not destroy it; the process handler and
  // the resources are let go there.
  std::unique_ptr<compat::browser::BrowserHost> host;
  std::shared_ptr<ClientCefProcessHandler> process;
  std::shared_ptr<CefInternalResourceManager> resources;
  PageApplication application;
};

// The main window's state as the page last heard it ("active", "background"
// or "minimized"), so the browser's thread never reads the window itself.
std::atomic<int> gWindowState{1};
// The state above starts at 1, so the window counts as in the background until notifyVisibility is
// first called.
constexpr int kWindowActive = 0, kWindowBackground = 1, kWindowMinimized = 2;

// Set when the shutdown has begun: a folder dialog asked for then is never
// shown, and a page call waiting for one stops waiting.
std::atomic<bool> gShuttingDown{false};

// Runs task on the Qt thread while the browser's UI thread waits for its
// answer; fallback when the Qt loop is gone or the shutdown has begun (the
// shutdown waits for the UI thread, so this wait must not hold it).
template <typename T>
T AskQtThread(std::function<T()> task, T fallback) {
  // Must not be called on the Qt thread: the queued task could not run while that thread waits
  // here, and the wait would last until the shutdown.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
  };
  // Shared by the waiting thread and the queued task, because the waiter may give up and return
  // while the task is still in Qt's queue.
  auto answer = std::make_shared<Answer>();
  QCoreApplication* qt = QCoreApplication::instance();
  if (gShuttingDown.load() || qt == nullptr) return fallback;
  QMetaObject::invokeMethod(
      qt,
      [answer, task = std::move(task), fallback] {
        // The shutdown may have begun while the task was queued, so the flag is asked again; then
        // no dialog or desktop call is started.
        T value = gShuttingDown.load() ? fallback : task();
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->value = std::move(value);
        answer->done.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(answer->mutex);
  // Testing the value first covers an answer that came before the wait as well as a wakeup without
  // one. Setting the shutdown flag notifies nobody, so the wait goes in steps of 100 ms and the
  // flag is seen at the next step.
  while (!answer->value) {
    if (gShuttingDown.load()) return fallback;
    answer->done.wait_for(lock, std::chrono::milliseconds(100));
  }
  return std::move(*answer->value);
}

// The folder dialog of the page's folder choice, shown on the Qt thread over
// the main window, while the browser's UI thread waits for it (the call is
// answered when the dialog closes). 0 and the folder, 32 for no choice, 19
// for a choice that is no folder on disk.
int BrowseFolder(const std::string& initialFolder, std::string& chosen) {
  using Choice = std::pair<int, std::string>;
  // The fallback equals a cancelled dialog, so a page call caught by the shutdown gets 32 and an
  // empty folder.
  Choice choice = AskQtThread<Choice>(
      [initialFolder]() -> Choice {
        QtClientApplication* application = QtClientApplication::Instance();
        if (application == nullptr) return {32, {}};
        QFileDialog dialog(application->MainWindow(), QString(), QString::fromStdString(initialFolder));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        // The shutdown closes it first.
        application->SetFolderDialog(&dialog);
        // exec() runs its own event loop, so Qt's other work goes on while the dialog is open,
        // including a shutdown that closes it.
        const int answer = dialog.exec();
        // The dialog lives on this stack frame, so the application must forget its address before
        // the lambda returns.
        application->SetFolderDialog(nullptr);
        const QStringList files = dialog.selectedFiles();
        if (answer != QDialog::Accepted || files.isEmpty()) return {32, {}};
        const QFileInfo info(files.first());
        // The accepted path is checked on disk: a plain file or a path that does not exist gives
        // 19.
        if (!info.isDir()) return {19, {}};
        return {0, info.absoluteFilePath().toStdString()};
      },
      Choice{32, {}});
  // Overwritten in every case, so it is empty unless the result is 0.
  chosen = choice.second;
  return choice.first;
}

// The system's opener of web addresses; true only when it took the address.
bool OpenUrl(const std::string& url) {
  QUrl address(QString::fromStdString(url), QUrl::TolerantMode);
  // An invalid address is refused here, without a trip to the Qt thread. A false result also
  // stands for a call during the shutdown.
  if (!address.isValid()) return false;
  return AskQtThread<bool>([address] { return QDesktopServices::openUrl(address); }, false);
}

PageHostState& State() {
  static PageHostState state;
  return state;
}

// Null while there is no session, so callers must check it. It is asked anew at each use and not
// stored by the hooks.
GameManager* SessionGames() { return RVNManager::sInstance ? &RVNManager::sInstance->GetGameManager() : nullptr; }

std::string ProgramFolder(const LauncherServices& services) {
  std::string folder = services.programFolder;
  // An empty folder stays empty; adding the slash would turn it into the root folder.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string EnvironmentLabel() {
  QtClientApplication* application = QtClientApplication::Instance();
  return application ? application->EnvironmentLabel() : std::string();
}

// Runs on the Qt thread, later; the browser's thread never waits for it.
void PostToQt(std::function<void()> task) {
  // Without an application object the task is dropped and the caller is not told.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
  }
}

// Fills in the calls the page may make. Those that need the application look it up when they run,
// so it may be missing at this point or later; they then do nothing or return null.
void FillPageApplication(PageApplication& page, const std::string& program,
                         const std::shared_ptr<CefInternalResourceManager>& resources) {
  page.verifyLauncher = [] {
    // The request is made at once and only the restart is queued, so the wish to validate is in
    // place before the restart runs.
    if (QtClientApplication* application = QtClientApplication::Instance()) application->RequestValidateOnRestart();
    PostToQt([] {
      if (QtClientApplication* application = QtClientApplication::Instance()) application->Restart();
    });
  };
  page.quit = [] { PostToQt([] { QCoreApplication::quit(); }); };
  page.postMinimize = [] { QtClientApplication::PostMinimize(); };
  page.postMaximizeRestore = [] { QtClientApplication::PostMaximizeRestore(); };
  page.postClose = [] { QtClientApplication::PostClose(); };
  page.postChangeLanguage = [] { QtClientApplication::PostChangeLanguage(); };
  page.setTitleArea = [](int height, int width, int buttonsHeight) {
    // The numbers are captured by value, because the task runs after this call has returned.
    PostToQt([=] {
      if (QtClientApplication* application = QtClientApplication::Instance()) {
        application->SetTitleArea(height, width, buttonsHeight);
      }
    });
  };
  page.isMainWindowMinimized = [] { return gWindowState.load() == kWindowMinimized; };
  page.isMainWindowActive = [] { return gWindowState.load() == kWindowActive; };
  page.openUrl = OpenUrl;
  page.browseFolder = BrowseFolder;
  page.systemInformation = []() -> std::shared_ptr<SystemInformation> {
    QtClientApplication* application = QtClientApplication::Instance();
    return application ? application->GetSystemInformation() : nullptr;
  };
  page.startHardwareInfoThread = [](bool flag, const std::string& hardwareList) {
    if (QtClientApplication* application = QtClientApplication::Instance()) {
      application->StartHardwareInfoThread(flag, hardwareList);
    }
  };
  page.diagnostics = []() -> std::shared_ptr<DiagnosticsReport> {
    QtClientApplication* application = QtClientApplication::Instance();
    return application ? application->GetDiagnostics() : nullptr;
  };
  page.startDiagnosticsThread = [] {
    if (QtClientApplication* application = QtClientApplication::Instance()) application->StartDiagnosticsThread();
  };
  page.wakeProductUpdateThread = [] {
    if (QtClientApplication* application = QtClientApplication::Instance()) application->WakeProductUpdateThread();
  };
  page.settings = [] { return QtClientApplication::Settings(); };
  page.allLocalizedStrings = [] {
    // The pointer owns the array and frees it after the copy into a string; null becomes "".
    std::unique_ptr<char[]> all = Localization::GetAllStrings();
    return all ? std::string(all.get()) : std::string();
  };
  page.setLocalizationLanguage = [](unsigned index) { Localization::SetLanguage(index); };
  page.pendingLegalDocs = [] {
    // The documents are copied into plain views, so the page gets its own list. It is empty
    // without a session.
    std::vector<LegalDocumentView> views;
    if (RVNManager* session = RVNManager::sInstance) {
      for (const LegalDocument& document : session->LegalDocs().Documents()) {
        views.push_back(LegalDocumentView{document.doctype, document.full_name, document.id, document.url});
      }
    }
    return views;
  };
  if (resources) {
    page.resources = std::make_shared<PageResourcesOf<CefInternalResourceManager>>(resources, &CacheKeyOfUrl);
  }
  page.workingFolder = program;
}

void CreateHandler() {
  PageHostState& state = State();
  // A second call keeps the host but makes the resources and the client handler anew.
  if (!state.host) state.host = compat::browser::CreateDevToolsBrowserHost();
  LauncherServices& services = LauncherProcessServices();
  const std::string program = ProgramFolder(services);

  CefInternalResourceManager::Hooks hooks;
  // The sink is read when a failure happens, so a sender filled in later counts.
  hooks.telemetry.sendEvent = [](const std::string& name, const std::string& code, const std::string& text1,
                                 const std::string& text2) {
    LauncherProcessServices().telemetry.SendEvent(name, code, text1, text2);
  };
  hooks.offline = services.offline;
  // The three cache hooks look up the session's games at each call; before a session exists the
  // addresses are dropped.
  hooks.addCachedUrls = [](const std::vector<std::string>& urls) {
    if (GameManager* games = SessionGames()) games->AddCachedUrls(urls);
  };
  hooks.markUrlsCached = [](const std::vector<std::string>& urls) {
    if (GameManager* games = SessionGames()) games->MarkUrlsCached(urls);
  };
  hooks.removeCachedUrls = [](const std::vector<std::string>& urls) {
    if (GameManager* games = SessionGames()) games->RemoveCachedUrls(urls);
  };
  hooks.localFolders.push_back(program + "EULA");
  const std::string appData = GamePlatformInterface_Win().GetAppDataFolder(EnvironmentLabel());
  // Without an application data folder the avatar folder is left out, since "/avatar" alone would
  // name a folder at the root.
  if (!appData.empty()) hooks.localFolders.push_back(appData + "/avatar");
  state.resources = CefInternalResourceManager::Create(program, std::move(hooks));

  // Runs after the resources were made, because the page's calls keep a pointer to them.
  FillPageApplication(state.application, program, state.resources);

  ClientHandler::Settings settings;
  // The handler gets bare pointers to the host and the application's calls. Both belong to the
  // static state, which stays in place when the handler is released.
  settings.host = state.host.get();
  settings.application = &state.application;
  settings.clearPendingLegalDocs = [] {
    if (RVNManager* session = RVNManager::sInstance) session->LegalDocs().Clear();
  };
  settings.services = &services;
  settings.queueRequest = [](const ExtensionRequest& request) {
    if (RVNManager* session = RVNManager::sInstance) session->QueueRequest(request);
  };
  settings.countryCodeReady = [] { return RVNManager::IsCountryCodeReady(); };
  // Held weakly so that this callback does not become another owner: StopHost can then really end
  // the resources, and a request arriving later is cancelled.
  std::weak_ptr<CefInternalResourceManager> provider = state.resources;
  settings.resources = [provider](const ResourceRequest& request) {
    if (auto resources = provider.lock()) return resources->GetResourceResponse(request);
    return ResourceResponse::Cancel();
  };
  // The file is read once for each call, and the returned reader answers every key from that one
  // text, so a change on disk cannot mix old and new values. On failure read is left as it was.
  settings.readConfig = [program](std::function<std::string(const std::string& key)>& read) {
    auto text = std::make_shared<std::string>();
    if (!ReadConfigFile(program, *text)) return false;
    read = [text](const std::string& key) { return GetConfigValue(*text, key); };
    return true;
  };
  settings.pageUrl = ClientCefProcessHandler::kPageUrl;
  settings.openExternal = [](const std::string& url) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    // Called on the browser's UI thread; the desktop services are the Qt thread's.
    QMetaObject::invokeMethod(
        application, [url] { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }, Qt::QueuedConnection);
  };
  ClientHandler::CreateInstance(std::move(settings));
}

// The browser's errors are logged as Critical; Debug and values outside the list end up as Debug.
Logger::LoggerLevel LevelOf(compat::browser::ELogLevel level) {
  switch (level) {
    case compat::browser::ELogLevel::Error:
      return Logger::Critical;
    case compat::browser::ELogLevel::Warning:
      return Logger::Warning;
    case compat::browser::ELogLevel::Info:
      return Logger::Info;
    case compat::browser::ELogLevel::Debug:
      break;
  }
  return Logger::Debug;
}

bool StartBrowser(QtClientMainWindow& window, bool softwareRendering, const std::string& cachePath) {
  PageHostState& state = State();
  std::shared_ptr<ClientHandler> handler = ClientHandler::GetInstance();
  // Fails when createHandler has not run or the handler was already released.
  if (!state.host || !handler) return false;
  // The session thread has loaded the game state by now; no page call has come yet.
  handler->SetGameManager(SessionGames());

  std::shared_ptr<HandlerViewInput> input = ViewInputInstance();
  ViewInputSource source = [] { return std::static_pointer_cast<ViewInput>(ViewInputInstance()); };
  if (softwareRendering) {
    auto* widget = new QtCefSoftwareWidget(nullptr, source);
    // Comes before RegisterRenderTarget because SetRenderTarget copies this pointer into the new
    // view; in the other order the page's cursor would go to an earlier widget or to none. The
    // branch below keeps the same order.
    input->SetCursorWidget(widget);
    window.SetContentWidget(widget);
    widget->Input().RegisterRenderTarget();
  } else {
    auto* widget = new QtCefOpenGLWidget(nullptr, source);
    input->SetCursorWidget(widget);
    window.SetContentWidget(widget);
    widget->Input().RegisterRenderTarget();
  }

  // The view is registered by now, so the browser has a target from its first frame.
  state.process = std::make_shared<ClientCefProcessHandler>(*state.host, softwareRendering);
  compat::browser::HostSettings base;
  base.cachePath = cachePath;
  base.log = [](compat::browser::ELogLevel level, const std::string& text) {
    Logger::Log(("Browser: " + text).c_str(), LevelOf(level));
  };
  std::string error;
  // On failure only the process handler is dropped here; the host, the client handler and the
  // widget stay in place.
  if (!state.host->Start(state.process->MakeHostSettings(std::move(base)), state.process, &error)) {
    Logger::Log(("The browser did not start: " + error).c_str(), Logger::Critical);
    state.process.reset();
    return false;
  }
  return true;
}

void ReleaseHandler() {
  PageHostState& state = State();
  bool released = false;
  if (state.host && state.host->IsRunning()) {
    // The promise is shared with the task, which may run after the bounded wait below has given up
    // and this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    // The release is run on the browser's UI thread, so it cannot fall into the middle of another
    // task there. A refused task leads to the direct release at the end.
    if (state.host->PostTask(EThreadId::UI, [done] {
          ClientHandler::ReleaseInstance();
          done->set_value();
        })) {
      // The UI thread runs its tasks until Stop; a wedged browser must not
      // hold the shutdown, so the wait is bounded.
      released = ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      if (!released) Logger::Log("The browser's UI thread did not release the client handler", Logger::Warning);
    }
  }
  // Reached when the browser is not running, when it refused the task or when the wait ran out;
  // the handler is then released on the calling thread.
  if (!released) ClientHandler::ReleaseInstance();
}

void StopHost() {
  PageHostState& state = State();
  // The browser is stopped before the objects it calls are let go.
  if (state.host) state.host->Stop();
  state.process.reset();
  // Written out once nothing can fetch any more, and here rather than by a
  // static's destructor at exit, when the cryptography it needs has gone:
  // the page calls' copy goes too.
  state.application.resources.reset();
  // The request callback holds only a weak pointer, so with the page calls' copy gone this drops
  // the last reference kept by this state.
  state.resources.reset();
}

}  // namespace

// The widgets get the same object that clearView later clears.
std::shared_ptr<ViewInput> LauncherViewInput() { return ViewInputInstance(); }

PageHostHooks MakeLauncherPageHost() {
  PageHostHooks hooks;
  hooks.createHandler = CreateHandler;
  hooks.start = StartBrowser;
  hooks.clearView = [] {
    // Set before anything else is taken down. A page call waiting in AskQtThread would otherwise
    // block the browser's UI thread, and ReleaseHandler's task could not run there until its 10
    // seconds were over. The flag is not set back, so such calls give their fallback from now on.
    gShuttingDown = true;
    ViewInputInstance()->ClearAll();
  };
  hooks.releaseHandler = ReleaseHandler;
  hooks.stop = StopHost;
  hooks.painted = [] { return gPainted.load(); };
  hooks.notifyVisibility = [](const char* state) {
    const std::string text = state ? state : "";
    // Null and any text other than "active" or "minimized" count as background. The value is
    // stored before the page is told, so a page that asks back at once gets the new state.
    gWindowState = text == "active" ? kWindowActive : text == "minimized" ? kWindowMinimized : kWindowBackground;
    if (auto handler = ClientHandler::GetInstance()) handler->NotifyClientVisibility(text);
  };
  hooks.notifyWindowState = [](const char* state) {
    // A null state reaches the page as an empty text, since a string must not be built from null.
    if (auto handler = ClientHandler::GetInstance()) handler->NotifyClientWindowState(state ? state : "");
  };
  return hooks;
}
