/*
 * Runs the launcher process as a Qt application: it reads switches and configuration, then enters
 * one of its modes (uninstall actions, uninstall of everything, first-time setup or the main
 * launcher). Create builds the object and calls Start; a false result deletes it again. Long work
 * runs on member threads, which reach windows only through calls or events posted to the Qt
 * thread. Those threads must be joined before the library, settings and localisation they use are
 * destroyed, so each shutdown method joins first. The self-update thread has a mutex of its own,
 * because it can be started, woken and stopped from different places.
 */
#include "app/QtClientApplication.h"

#include <QAction>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWidget>

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "app/InstanceMutex.h"
#include "app/LauncherConfig.h"
#include "app/LauncherLog.h"
#include "app/FirstTimeSetup.h"
#include "app/LauncherSettingsHolder.h"
#include "app/ProductUpdater.h"
#include "app/UninstallActions.h"
#include "games/DependenciesOperation.h"
#include "games/ExtendedErrorCode.h"
#include "games/LocalSystemSetting.h"
#include "games/DiagnosticsReport.h"
#include "games/GameManager.h"
#include "games/GamePlatformInterface_Win.h"
#include "games/LauncherServices.h"
#include "games/LauncherSettings.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/RVNManager.h"
#include "games/SystemInformation.h"
#include "shell/Localization.h"
#include "shell/QtClientMainWindow.h"
#include "shell/QtClientSetupWindows.h"
#include "shell/ShellResources.h"

using Rovanel::Logger;

namespace {

// Asked for from other threads (the session's, a test's) while it is made.
std::atomic<QtClientApplication*> gInstance{nullptr};
std::atomic<bool> gSoftwareRendering{false};

const char kIcon[] = ":/images/client.ico";

// Matches whole arguments with exact case. Null entries are skipped, since strcmp must not get
// one.
bool HasArgument(int argc, char** argv, const char* text) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], text) == 0) return true;
  return false;
}

}  // namespace

PageHostHooks& QtClientApplication::PageHost() {
  static PageHostHooks hooks;
  return hooks;
}

// The hooks have to be set before Start: without createLauncherMutex the set-up and uninstall-all
// modes hold no mutex and refuse to run.
InstanceHooks& QtClientApplication::Instances() {
  static InstanceHooks hooks;
  return hooks;
}

LauncherSettings* QtClientApplication::Settings() { return GetLauncherSettings(); }
bool QtClientApplication::SoftwareRendering() { return gSoftwareRendering.load(); }
void QtClientApplication::SetSoftwareRendering(bool on) { gSoftwareRendering = on; }
QtClientApplication* QtClientApplication::Instance() { return gInstance.load(); }

namespace {
// Carries a signal from the handler to the Qt event loop. The ends are -1 until the constructor
// makes the pipe.
int gTerminationPipe[2] = {-1, -1};
// A signal handler may call only async-signal-safe functions, which excludes Qt but allows write.
// The pipe does not block: when it is full the byte is dropped, which does no harm because a
// waiting byte already wakes the loop.
void OnTermination(int) {
  char byte = 1;
  ssize_t ignored = write(gTerminationPipe[1], &byte, 1);
  (void)ignored;
}
}  // namespace

QtClientApplication::QtClientApplication(int& argc, char** argv) : QApplication(argc, argv), argc_(argc), argv_(argv) {
  // Published before Start runs, so threads started from there can already find the object.
  gInstance = this;
  connect(this, &QCoreApplication::aboutToQuit, this, [this] { OnAboutToQuit(); });
  InitShellResources();
  // Closing a window must not end the process by itself, as the launcher can live on in the tray.
  // Every mode therefore has to call quit itself.
  setQuitOnLastWindowClosed(false);
  // The session's end (SIGTERM, SIGINT, SIGHUP) quits like the tray's quit,
  // so the state is saved and the threads end as on any other quit.
  if (gTerminationPipe[0] < 0 && pipe2(gTerminationPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    auto* notifier = new QSocketNotifier(gTerminationPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] {
      char bytes[16];
      // Empties the pipe, or the notifier would fire again for the bytes left over. The loop ends
      // because the read end is non-blocking and read fails once nothing is left.
      while (read(gTerminationPipe[0], bytes, sizeof bytes) > 0) {
      }
      QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = OnTermination;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the signal are restarted where the system allows it, so other
    // code does not meet EINTR because of this handler.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  }
}

// Says nothing when no problem is recorded. The log file is set up here because the callers give
// up before they reach their own set-up of it.
void QtClientApplication::SayWhyNoLauncherMutex() {
  const std::string why = InstanceMutexProblem();
  if (why.empty()) return;
  // Said where the player looks, not a silent end.
  launcher::SetUpLogFile("LauncherLog");
  Logger::Log(("The launcher cannot start: " + why).c_str(), Logger::Critical);
  fprintf(stderr, "QuorinLauncher: cannot start: %s\n", why.c_str());
}

// Holds -1 until a caller writes another value through the reference.
int& QtClientApplication::FailedStartCode() {
  static int code = -1;
  return code;
}

// Returns null when Start reports false, after the destructor has joined whatever threads the
// failed start left. Otherwise the caller owns the object.
QtClientApplication* QtClientApplication::Create(int& argc, char** argv) {
  auto* app = new QtClientApplication(argc, argv);
  if (!app->Start()) {
    delete app;
    return nullptr;
  }
  return app;
}

QtClientApplication::~QtClientApplication() {
  // Threads are joined at the quit; a start that failed may still hold some.
  for (std::thread* thread : {&pipeThread_, &sessionThread_, &workerThread_, &hardwareThread_, &diagnosticsThread_})
    if (thread->joinable()) thread->join();
  // Released only after the joins, so another launcher cannot take the mutex while threads of this
  // one still work.
  launcherMutex_.reset();
  QtClientApplication* self = this;
  // Clears the pointer only if it still names this object, so a newer instance stays registered.
  gInstance.compare_exchange_strong(self, nullptr);
}

// The result goes unchanged into ProductUpdateSettings::programFolder, which must end in a slash.
std::string QtClientApplication::ProgramFolder() const {
  char folder[4096];
  Rovanel::PlatformGetExecutableDirectory(folder, sizeof folder);
  return folder;
}

// Depends on the environment label, so it gives the right folder only after ReadConfiguration.
std::string QtClientApplication::AppDataFolder() const {
  GamePlatformInterface_Win platform;
  return platform.GetAppDataFolder(environmentLabel_);
}

void QtClientApplication::ReadSwitches() {
  useBetaBranch_ = HasArgument(argc_, argv_, "-usebetabranch");
  uninstallActions_ = HasArgument(argc_, argv_, "-uninstallactions");
  uninstallAll_ = HasArgument(argc_, argv_, "-uninstallactionsfull");
  validateSwitch_ = HasArgument(argc_, argv_, "-validatelauncher");
  // The one inverted switch: file hash configuration is on unless the argument turns it off.
  fileHashConfig_ = !HasArgument(argc_, argv_, "-disablefilehashconfig");
}

void QtClientApplication::ReadConfiguration() {
  char folder[4096];
  std::string working;
  // If the working directory cannot be read, the configuration is loaded with an empty folder
  // name.
  if (Rovanel::PlatformGetCurrentWorkingDirectory(folder, sizeof folder) == 0) working = folder;
  LauncherConfig config = LoadLauncherConfig(working);
  clientProductId_ = config.clientProductId;
  clientBranchId_ = config.clientBranchId;
  clientBetaBranchId_ = config.clientBetaBranchId;
  updaterProductId_ = config.updaterProductId;
  updaterBranchId_ = config.updaterBranchId;
  updaterBetaBranchId_ = config.updaterBetaBranchId;
  environmentLabel_ = config.environmentLabel;
}

// The configuration is read before the mode is chosen because every mode needs the environment
// label or the product ids. With both uninstall switches given, the uninstall actions win.
bool QtClientApplication::Start() {
  ReadSwitches();
  ReadConfiguration();
  if (uninstallActions_)
    return RunUninstallActions(ProgramFolder(), environmentLabel_, fileHashConfig_, LauncherProcessServices());
  if (uninstallAll_) return RunUninstallAll();
  for (unsigned i = 0; i < kRequiredFileCount; ++i) {
    QFileInfo file(QString::fromUtf8(kRequiredFiles[i]));
    // A folder with the name of a required file counts as missing too. One missing file is enough
    // to enter first-time setup.
    if (!file.exists() || !file.isFile()) {
      firstTimeMode_ = true;
      return RunFirstTimeSetup();
    }
  }
  return RunMain();
}

// With main branch 1 and beta branch 7, "-usebetabranch" makes this return 7 and OtherBranch
// return 1; without the switch it is the other way round.
uint64_t QtClientApplication::CurrentBranch(bool client) const {
  if (client) return useBetaBranch_ ? clientBetaBranchId_ : clientBranchId_;
  return useBetaBranch_ ? updaterBetaBranchId_ : updaterBranchId_;
}

// Has to stay the exact opposite of CurrentBranch: the self-update thread uses the pair as source
// and target of a branch switch.
uint64_t QtClientApplication::OtherBranch(bool client) const {
  if (client) return useBetaBranch_ ? clientBranchId_ : clientBetaBranchId_;
  return useBetaBranch_ ? updaterBranchId_ : updaterBetaBranchId_;
}

// Takes the launcher mutex first, so two launchers cannot set up the same folder together. After
// that the order follows the needs: the log, the settings, the localisation that takes its
// language from them, the library, and last the window and the worker thread. Returns false when
// the mutex is absent or not obtained.
bool QtClientApplication::RunFirstTimeSetup() {
  if (Instances().createLauncherMutex) launcherMutex_ = Instances().createLauncherMutex(environmentLabel_);
  if (!launcherMutex_) SayWhyNoLauncherMutex();
  if (!launcherMutex_ || !launcherMutex_->Wait(100)) {
    launcherMutex_.reset();
    return false;
  }
  launcher::SetUpLogFile("LauncherLog");
  CreateLauncherSettings(AppDataFolder() + "/settings.dat", environmentLabel_);
  // Set before the pack is created, so a failure during the creation is already caught. It is held
  // back until the library runs.
  Localization::SetFailureSink(SendLocalizationFailure);
  if (!Localization::Exists()) Localization::Create(Settings()->GetLanguage());
  LauncherServices& services = LauncherProcessServices();
  services.environmentLabel = environmentLabel_;
  services.localize = [](const std::string& key) { return std::string(Localization::GetString(key.c_str())); };
  // The library alone: this mode has no session thread and no game manager.
  RVNManager::InitializeLibrary(services);
  // From here on telemetry can send, so the reports collected so far go out.
  ReleaseLocalizationFailures();

  FirstTimeSetupSettings settings;
  settings.programFolder = ProgramFolder();
  settings.environmentLabel = environmentLabel_;
  settings.clientProductId = clientProductId_;
  settings.clientBranchId = CurrentBranch(true);
  settings.updaterProductId = updaterProductId_;
  settings.updaterBranchId = CurrentBranch(false);
  settings.language =
      static_cast<Rovanel::EDepotLanguage>(LauncherSettings::GetDepotLanguageForIndex(Settings()->GetLanguage()));
  FirstTimeSetupHooks hooks;
  hooks.messageBox = [this](const std::string& title, const std::string& text) {
    // Not a blocking call into the Qt thread: once the loop has ended (the
    // window closed meanwhile) the box is never shown, and the shutdown,
    // which joins this thread, must not wait for it.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // The worker may stop waiting while the box is still open. The shared flag is captured by
    // value, so it lives until both sides are done with it.
    QMetaObject::invokeMethod(this, [title, text, closed] {
      QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(text));
      box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
      box.exec();
      closed->store(true);
    });
    while (!closed->load() && !firstTimeQuitting_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  hooks.setRestart = [this] { restart_ = true; };
  // Called on the worker thread, so the quit is handed over to the thread of the application
  // object.
  hooks.quit = [this] { QMetaObject::invokeMethod(this, [] { QCoreApplication::quit(); }); };
  // Without a product manager the size is 0.
  hooks.branchSize = [](const Rovanel::DownloadBranchParams& params) -> uint64_t {
    Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance;
    return manager ? manager->GetBranchUncompressedSize(params) : 0;
  };
  hooks.freeBytes = FolderFreeBytes;
  // No session thread here: the client information without a game manager.
  hooks.refreshClientInfo = [] { return RVNManager::RefreshClientInfo(LauncherProcessServices(), nullptr); };
  // The worker gets only a raw pointer to this object, so the object must not be replaced or
  // destroyed before the worker is joined.
  firstTimeSetup_ = std::make_unique<FirstTimeSetup>(services, settings, hooks);

  ShowSetupWindow(new QtClientFirstTimeWindow(this));
  workerThread_ = std::thread([setup = firstTimeSetup_.get()] { setup->Run(); });
  return true;
}

// The order is essential. The flag frees a worker waiting for a message box, Cancel ends its
// current step, and only after the join is the library shut down, since the worker uses it up to
// that point.
void QtClientApplication::ShutdownFirstTimeSetup() {
  firstTimeQuitting_ = true;
  if (firstTimeSetup_) firstTimeSetup_->Cancel();
  if (workerThread_.joinable()) workerThread_.join();
  LauncherServices& services = LauncherProcessServices();
  if (services.library) services.library->Shutdown();
}

// Without a setup object the step is 1, so a window that asks early gets a usable value.
int QtClientApplication::GetFirstTimeStep() const { return firstTimeSetup_ ? firstTimeSetup_->Step() : 1; }
uint64_t QtClientApplication::GetFirstTimeCurrentTask() const {
  return firstTimeSetup_ ? firstTimeSetup_->CurrentTask() : Rovanel::kNoTask;
}

// Builds the updater on the first call only. Its settings are copied then, so a language chosen
// later does not reach an existing updater. Later calls just start the thread again if it has
// stopped.
void QtClientApplication::StartProductUpdateThread() {
  std::lock_guard<std::mutex> lock(updaterMutex_);
  if (!productUpdater_) {
    ProductUpdateSettings settings;
    settings.programFolder = ProgramFolder();
    settings.clientProductId = clientProductId_;
    settings.clientBranchId = CurrentBranch(true);
    settings.clientOtherBranchId = OtherBranch(true);
    settings.updaterProductId = updaterProductId_;
    settings.updaterBranchId = CurrentBranch(false);
    settings.updaterOtherBranchId = OtherBranch(false);
    // Stays the configured main branch even with "-usebetabranch". The updater compares against it
    // to choose between the two marker files.
    settings.clientMainBranchId = clientBranchId_;
    LauncherSettings* launcherSettings = Settings();
    settings.language = static_cast<Rovanel::EDepotLanguage>(
        LauncherSettings::GetDepotLanguageForIndex(launcherSettings ? launcherSettings->GetLanguage() : 0));
    settings.validateLauncher = validateSwitch_.load();
    ProductUpdateHooks hooks;
    hooks.isOffline = [this] { return IsInOfflineMode(); };
    // An account id that starts with the terminating zero is empty, which means nobody is signed
    // in. Without a session the answer is false as well.
    hooks.isSignedIn = [] {
      return RVNManager::sInstance && RVNManager::sInstance->GetGameManager().GetCurrentUser().id[0] != '\0';
    };
    hooks.branchSize = [](const Rovanel::DownloadBranchParams& params) -> uint64_t {
      Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance;
      return manager ? manager->GetBranchUncompressedSize(params) : 0;
    };
    hooks.freeBytes = FolderFreeBytes;
    hooks.notifyError = [](const std::string& key) {
      // With no page attached the notice is dropped.
      if (PageClient* page = LauncherProcessServices().page.Get()) page->NotifyError(0, key, true, "", false);
    };
    hooks.postUpdateReady = [] { PostUpdateReady(); };
    hooks.enableDownloadQueue = [] {
      if (RVNManager::sInstance) RVNManager::sInstance->GetGameManager().SetQueueEnabled(true);
    };
    productUpdater_ = std::make_unique<ProductUpdater>(LauncherProcessServices(), settings, hooks);
  }
  productUpdater_->Start();
}

void QtClientApplication::WakeProductUpdateThread() {
  std::lock_guard<std::mutex> lock(updaterMutex_);
  if (productUpdater_) productUpdater_->Wake();
}

// Joins the thread while holding the mutex, so nothing that runs on the updater's thread may call
// the start, wake or stop method: it would wait for the lock while this waits for the thread. The
// object is kept, so a later start can use it again.
void QtClientApplication::StopProductUpdateThread() {
  std::lock_guard<std::mutex> lock(updaterMutex_);
  if (productUpdater_) productUpdater_->Stop();
}

// Prepares the process like the first-time setup, but creates a full session, because the game
// manager has to know the installed games before it can remove them.
bool QtClientApplication::RunUninstallAll() {
  if (Instances().createLauncherMutex) launcherMutex_ = Instances().createLauncherMutex(environmentLabel_);
  if (!launcherMutex_) SayWhyNoLauncherMutex();
  if (!launcherMutex_ || !launcherMutex_->Wait(100)) {
    launcherMutex_.reset();
    return false;
  }
  launcher::SetUpLogFile("LauncherLog");
  CreateLauncherSettings(AppDataFolder() + "/settings.dat", environmentLabel_);
  Localization::SetFailureSink(SendLocalizationFailure);
  if (!Localization::Exists()) Localization::Create(Settings()->GetLanguage());
  LauncherServices& services = LauncherProcessServices();
  services.environmentLabel = environmentLabel_;
  services.localize = [](const std::string& key) { return std::string(Localization::GetString(key.c_str())); };
  // The launcher's and the updater's own products are not games: the
  // uninstall of everything leaves them to the launcher's uninstallation.
  RVNManager::Settings session;
  session.game.clientProductId = clientProductId_;
  session.game.updaterProductId = updaterProductId_;
  session.game.languageIndex = Settings()->GetLanguage();
  session.game.appDataFolder = AppDataFolder();
  RVNManager::Initialize(fileHashConfig_, services, std::move(session));
  ReleaseLocalizationFailures();
  // Loads the games before the worker starts, so the uninstall has its list.
  if (RVNManager::sInstance) RVNManager::sInstance->GetGameManager().LoadGameData();
  auto* window = new QtClientUninstallWindow(this);
  ShowSetupWindow(window);
  // The window may be closed (and gone) while the worker runs.
  QPointer<QtClientUninstallWindow> shown(window);
  workerThread_ = std::thread([this, shown] {
    // The second function is the worker's way to end the mode. It posts the quit, since it is
    // called away from the Qt thread.
    RunUninstallWorker([this, shown] { UninstallAllGamesInto(shown); }, LauncherProcessServices(),
                       [this] { QMetaObject::invokeMethod(this, [] { QCoreApplication::quit(); }); });
  });
  return true;
}

void QtClientApplication::ShowSetupWindow(QtClientCommonWindow* window) {
  window->setWindowIcon(QIcon(kIcon));
  window->show();
  // Lets the foreground and minimise events act on a set-up window as they do on the main one.
  mainWindow_ = window;
  // Quit on last window is off, so the mode's end on closing is its own.
  connect(window, &QtClientCommonWindow::Closed, this, [] { QCoreApplication::quit(); });
}

// Runs on the worker thread, while labels may be touched only on the Qt thread, so each text is
// posted there.
void QtClientApplication::UninstallAllGamesInto(const QPointer<QtClientUninstallWindow>& window) {
  RVNManager* session = RVNManager::sInstance;
  if (session == nullptr) return;
  session->GetGameManager().UninstallAllGames([this, window](const std::string& text) {
    QMetaObject::invokeMethod(this, [window, text] {
      // Checked on the thread that destroys windows, so the window cannot vanish between the test
      // and the use. Texts that arrive after it was closed are dropped.
      if (window) window->TextLabel()->setText(QString::fromStdString(text));
    });
  });
}

bool QtClientApplication::IsUpdateAllowed() const { return InstallersIdle().load(); }

uint32_t QtClientApplication::GetUninstallTask() const { return GameManager::sUninstallTask.load(); }

// The worker is joined first, as it may still use the localisation and the settings. The files go
// last, once both objects are gone.
void QtClientApplication::ShutdownUninstallAll() {
  if (workerThread_.joinable()) workerThread_.join();
  Localization::Destroy();
  DestroyLauncherSettings();
  DeleteUninstallAllFiles(ProgramFolder(), environmentLabel_);
}

// ---- offline ----

bool QtClientApplication::IsInOfflineMode() { return LauncherProcessServices().offline->IsInOfflineMode(); }
void QtClientApplication::SetOffline(bool offline) { LauncherProcessServices().offline->SetOffline(offline); }
void QtClientApplication::SetOfflineFromError(Rovanel::EProductErrorCode code) {
  LauncherProcessServices().offline->SetOfflineFromError(code);
}

// ---- restart and posted events ----

void QtClientApplication::Restart() {
  // Set before quit, so the wish to restart is in place when the event loop ends.
  restart_ = true;
  QCoreApplication::quit();
}

namespace {
// Can be called from any thread. postEvent takes ownership of the event; with no application to
// receive it, it has to be deleted here or it would leak.
void PostToApplication(QEvent* event) {
  if (QtClientApplication* app = QtClientApplication::Instance())
    QCoreApplication::postEvent(app, event, Qt::NormalEventPriority);
  else
    delete event;
}
}  // namespace

void QtClientApplication::PostMinimize() { PostToApplication(new QtClientEventMinimizeButton); }
void QtClientApplication::PostMaximizeRestore() { PostToApplication(new QtClientEventMaximizeRestoreButton); }
void QtClientApplication::PostClose() { PostToApplication(new QtClientEventCloseButton); }
void QtClientApplication::PostChangeLanguage() { PostToApplication(new QtClientChangeLanguage); }
void QtClientApplication::PostBringToForeground() { PostToApplication(new QtClientBringToForeground); }
void QtClientApplication::PostUpdateReady() { PostToApplication(new QtClientEventUpdateReady); }

bool QtClientApplication::event(QEvent* event) {
  // Null while a set-up window is shown. Such a window can still be minimised or raised, but
  // maximising and the close button work only for the main window.
  auto* main = qobject_cast<QtClientMainWindow*>(mainWindow_);
  switch (static_cast<int>(event->type())) {
    case kEventUpdateReady: {
      // The self-update thread posts this event again on later passes. The flag is not cleared
      // here, so the player sees the window once.
      if (updateWindowShown_) return true;
      updateWindowShown_ = true;
      auto* window = new QtClientUpdateWindow(this);
      window->setWindowIcon(QIcon(kIcon));
      window->show();
      return true;
    }
    case kEventChangeLanguage:
      SetTrayTexts();
      break;
    case kEventBringToForeground:
      if (mainWindow_) {
        mainWindow_->show();
        mainWindow_->activateWindow();
      }
      break;
    case kEventMinimizeButton:
      if (mainWindow_) mainWindow_->showMinimized();
      break;
    case kEventMaximizeRestoreButton:
      if (main) main->ToggleMaximizeRestore();
      break;
    case kEventCloseButton:
      if (main) main->OnCloseButton();
      break;
    default:
      break;
  }
  return QApplication::event(event);
}

void QtClientApplication::SetTitleArea(int captionHeight, int buttonsWidth, int buttonsHeight) {
  if (auto* main = qobject_cast<QtClientMainWindow*>(mainWindow_))
    main->SetTitleArea(captionHeight, buttonsWidth, buttonsHeight);
}

// ---- titles and tray ----

QString QtClientApplication::GetTaskbarTitle() const {
  QString title = QStringLiteral("Quorin Launcher");
  // With the label "Test" the title becomes "Quorin Launcher - Test Environment"; an empty label
  // adds nothing.
  if (!environmentLabel_.empty())
    title += QStringLiteral(" - ") + QString::fromStdString(environmentLabel_) + QStringLiteral(" Environment");
  return title;
}

QString QtClientApplication::GetWindowTitle() const {
  QString title = QStringLiteral("Quorin Launcher - Beta Version");
  if (!environmentLabel_.empty())
    title += QStringLiteral(" - ") + QString::fromStdString(environmentLabel_) + QStringLiteral(" Environment");
  return title;
}

void QtClientApplication::ShowTrayMessage(const QString& text) {
  // The message asks to be shown for 10000 ms, that is 10 seconds. Before the tray exists it is
  // dropped.
  if (trayIcon_) trayIcon_->showMessage(GetTaskbarTitle(), text, QSystemTrayIcon::Information, 10000);
}

// Runs when the tray is made and again after each language change. The checks cover a change that
// arrives before the tray exists.
void QtClientApplication::SetTrayTexts() {
  if (showAction_) showAction_->setText(QString::fromUtf8(Localization::GetString("rvn.contextMenu.show")));
  if (quitAction_) quitAction_->setText(QString::fromUtf8(Localization::GetString("rvn.contextMenu.quit")));
}

void QtClientApplication::CreateTray() {
  trayIcon_ = new QSystemTrayIcon(this);
  connect(trayIcon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { OnTrayActivated(static_cast<int>(reason)); });
  // The tray icon does not take ownership of its context menu, so the main window as parent is
  // what deletes it.
  trayMenu_ = new QMenu(mainWindow_);
  showAction_ = trayMenu_->addAction(QString());
  quitAction_ = trayMenu_->addAction(QString());
  connect(showAction_, &QAction::triggered, this, [this] {
    if (mainWindow_) {
      mainWindow_->show();
      mainWindow_->activateWindow();
    }
  });
  connect(quitAction_, &QAction::triggered, this, [] { QCoreApplication::quit(); });
  // The actions were added without text; this fills them in the current language.
  SetTrayTexts();
  trayIcon_->setContextMenu(trayMenu_);
  trayIcon_->setIcon(QIcon(kIcon));
  trayIcon_->setToolTip(GetTaskbarTitle());
  trayIcon_->show();
}

void QtClientApplication::OnTrayActivated(int reason) {
  // Trigger is a single click. Other reasons, such as the request for the context menu, must not
  // raise the window.
  if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) return;
  if (mainWindow_) {
    mainWindow_->show();
    mainWindow_->activateWindow();
  }
}

// ---- page notices and settings the windows keep ----

void QtClientApplication::NotifyClientVisibility(const char* state) {
  if (PageHost().notifyVisibility) PageHost().notifyVisibility(state);
}
void QtClientApplication::NotifyClientWindowState(const char* state) {
  if (PageHost().notifyWindowState) PageHost().notifyWindowState(state);
}
bool QtClientApplication::GetDisplayCloseToTrayMessage() const {
  // Without settings the message counts as wanted.
  return Settings() ? Settings()->GetDisplayCloseToTrayMessage() : true;
}
void QtClientApplication::SetDisplayCloseToTrayMessage(bool value) {
  if (Settings()) Settings()->SetDisplayCloseToTrayMessage(value);
}
void QtClientApplication::SaveSettings() {
  if (Settings()) Settings()->Save();
}
void QtClientApplication::SetWindowPosition(int x, int y) {
  if (Settings()) Settings()->SetWindowPosition(x, y);
}
void QtClientApplication::SetWindowSize(int width, int height) {
  if (Settings()) Settings()->SetWindowSize(width, height);
}
void QtClientApplication::SetLaunchMaximized(bool value) {
  if (Settings()) Settings()->SetLaunchMaximized(value);
}

// ---- tasks the set-up windows follow ----

float QtClientApplication::GetTaskProgress(uint32_t task) {
  Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance;
  // Without a product manager the progress reads as 0, so a window may poll before the library is
  // up.
  return manager ? manager->GetProgress(task) : 0.0f;
}
void QtClientApplication::PauseTask(uint32_t task) {
  if (Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance) manager->Pause(task);
}
void QtClientApplication::ResumeTask(uint32_t task) {
  if (Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance) manager->Resume(task);
}

// ---- hardware and diagnostics threads ----

void QtClientApplication::StartHardwareInfoThread(bool flag, const std::string& hardwareList) {
  if (!systemInformation_) return;
  // Waits for an earlier survey to finish, which can hold up the caller. Assigning to a thread
  // that is still joinable would end the process.
  if (hardwareThread_.joinable()) hardwareThread_.join();
  // The thread receives its own shared pointer, so the object stays alive for the whole survey.
  hardwareThread_ = std::thread(SystemInformation::RunSurvey, systemInformation_, hardwareList, flag);
}

// Has to run before StartHardwareInfoThread, which does nothing without this object.
void QtClientApplication::CreateSystemInformation() {
  SystemInformationSettings settings;
  settings.workingFolder = ProgramFolder();
  SystemInformationSources sources;
  LauncherServices& services = LauncherProcessServices();
  // Its unknown devices and the hardware database's failures.
  sources.telemetry = services.telemetry;
  sources.onSurveyFinished = [&services](bool success) {
    // The page is looked up when the survey ends, not now, because it may come or go in between.
    if (PageClient* page = services.page.Get()) page->NotifyHardwareInfoUpdated(success);
  };
  systemInformation_ = std::make_shared<SystemInformation>(settings, std::move(sources));
}

// Only one report runs at a time. A running one is cancelled before the join to keep the wait
// short, then a new object and thread replace it.
void QtClientApplication::StartDiagnosticsThread() {
  if (diagnostics_) diagnostics_->Cancel();
  if (diagnosticsThread_.joinable()) diagnosticsThread_.join();
  DiagnosticsSettings settings;
  settings.launcherFolder = ProgramFolder();
  settings.environmentLabel = environmentLabel_;
  std::string config;
  // Reads the configuration from the program folder, whereas ReadConfiguration looks in the
  // working directory.
  ReadConfigFile(settings.launcherFolder, config);
  settings.hosts = DiagnosticsHosts(config);
  DiagnosticsSources sources;
  LauncherServices& services = LauncherProcessServices();
  sources.telemetry = services.telemetry;
  sources.onProgress = [&services](int done, int total) {
    if (PageClient* page = services.page.Get())
      page->NotifyDiagnosticTestProgress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
  };
  sources.onComplete = [&services](bool success) {
    if (PageClient* page = services.page.Get()) page->NotifyDiagnosticTestComplete(success);
  };
  // The session object outlives the report: its shutdown joins this thread first.
  sources.gamesDiagnosticText = [](std::string& text) {
    RVNManager* session = RVNManager::sInstance;
    if (session == nullptr) return false;
    text = session->GetGameManager().GetGamesDiagnosticText();
    return true;
  };
  sources.readMachineDword = [](const std::string& key, const std::string& name, uint32_t& value) {
    LocalSystemSetting_Win registry;
    registry.SetReadOnly();
    SettingValue read;
    // Returns false for a missing or empty value, so the report can tell it from a stored 0.
    if (!registry.GetValue(key, name, "", read) || read.data.empty()) return false;
    value = static_cast<uint32_t>(read.AsInt());
    return true;
  };
  diagnostics_ = std::make_shared<DiagnosticsReport>(settings, std::move(sources));
  // Shares ownership of the report with the member, so the running thread does not depend on the
  // member staying unchanged.
  diagnosticsThread_ = std::thread([report = diagnostics_] { report->Run(); });
}

// ---- localisation failures ----

namespace {

// Owns copies of the texts, because a report may wait in the list long after the call that
// delivered its pointers has returned.
struct LocalizationReport {
  std::string message, code, text1, text2;
};

std::mutex gLocalizationReportsMutex;
// Guarded by the mutex above, like the list below. It turns true at the release and is not set
// back here.
bool gLocalizationReportsLive = false;
std::vector<LocalizationReport> gEarlyLocalizationReports;

void SendLocalizationReport(const LocalizationReport& report) {
  LauncherProcessServices().telemetry.SendEvent(report.message, report.code, report.text1, report.text2);
}

}  // namespace

void QtClientApplication::SendLocalizationFailure(const LocalizationFailure& failure) {
  // Null texts become empty strings, since building a std::string from a null pointer is
  // undefined.
  LocalizationReport report{failure.message ? failure.message : "",
                            BuildLauncherExtendedErrorCode(failure.code, failure.detail, failure.component,
                                                           failure.source, failure.line),
                            failure.logText1 ? failure.logText1 : "", failure.logText2 ? failure.logText2 : ""};
  {
    std::lock_guard<std::mutex> lock(gLocalizationReportsMutex);
    // The pack opens before the library runs: those reports wait for it.
    if (!gLocalizationReportsLive) {
      // Keeps the first eight early reports; a ninth is dropped, so the list cannot grow without
      // limit if the library never starts.
      if (gEarlyLocalizationReports.size() < 8) gEarlyLocalizationReports.push_back(std::move(report));
      return;
    }
  }
  // Sent after the lock is released, so a slow send, or a new failure raised by it, cannot block
  // on the mutex.
  SendLocalizationReport(report);
}

// Turns the flag and takes the list under one lock, so no report can slip into the list after it
// was emptied and be stranded there. A second call finds the list empty and sends nothing.
void QtClientApplication::ReleaseLocalizationFailures() {
  std::vector<LocalizationReport> early;
  {
    std::lock_guard<std::mutex> lock(gLocalizationReportsMutex);
    gLocalizationReportsLive = true;
    early.swap(gEarlyLocalizationReports);
  }
  for (const LocalizationReport& report : early) SendLocalizationReport(report);
}
