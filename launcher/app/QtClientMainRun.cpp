// The normal run of the launcher and the shutdown of its windowed modes.

#include <QCoreApplication>
#include <QIcon>
#include <QWidget>

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Logger.h"
#include "app/InstanceMutex.h"
#include "app/LauncherLog.h"
#include "app/LauncherSettingsHolder.h"
#include "app/ProcessEntry.h"
#include "app/QtClientApplication.h"
#include "games/DiagnosticsReport.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/LauncherSettings.h"
#include "games/QueuedCalls.h"
#include "games/RVNManager.h"
#include "games/Shortcuts.h"
#include "games/SystemInformation.h"
#include "os/InvokingUser.h"
#include "os/PrivateFolder.h"
#include "shell/Localization.h"
#include "shell/QtClientMainWindow.h"

using Rovanel::Logger;

namespace {

// Empty segments are dropped, so "install//42/" gives {"install", "42"} and an empty action gives
// no parts. Each round sets start one past the slash or the end of the text, which is what takes
// it beyond size() and ends the loop.
std::vector<std::string> SplitLinkAction(const std::string& action) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= action.size()) {
    size_t slash = action.find('/', start);
    if (slash == std::string::npos) slash = action.size();
    if (slash > start) parts.push_back(action.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Whole seconds are printed as such and anything else stays in milliseconds: 30000 gives "30 s",
// 1500 gives "1500 ms".
std::string Duration(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// True means the event loop must run, and that includes a failed start: FailStart only queues its
// message box, so the loop is needed to show it. False means this process has nothing to run,
// because another launcher has the environment or the root check refused it. The order is fixed by
// what each step reads: settings before localization and window, the session before the browser.
bool QtClientApplication::RunMain() {
  InstanceHooks& instances = Instances();
  PageHostHooks& host = PageHost();

  // One launcher per environment: the mutex is owned unless another holds it.
  if (instances.createLauncherMutex) launcherMutex_ = instances.createLauncherMutex(environmentLabel_);
  // A mutex that could not be created counts as not owned, so the run then ends the same way as
  // when another launcher holds it.
  if (!launcherMutex_) SayWhyNoLauncherMutex();
  bool owned = launcherMutex_ && launcherMutex_->Wait(100);

  const std::string scheme = GetUriScheme(environmentLabel_);
  std::string linkAction;
  for (int i = 0; i < argc_; ++i) {
    const std::string argument = argv_[i] ? argv_[i] : "";
    // An empty scheme has to be ruled out first, since comparing zero characters would match any
    // argument and turn the program path into a link.
    if (!scheme.empty() && argument.compare(0, scheme.size(), scheme) == 0) {
      const std::string action = argument.substr(scheme.size());
      if (owned) {
        startedByLink_ = true;
        linkAction = action;
        break;
      }
      // The link goes to the launcher that is already running, and this process ends without ever
      // starting a session.
      if (instances.sendToRunningInstance) instances.sendToRunningInstance(environmentLabel_, action);
      launcherMutex_.reset();
      return false;
    }
    argumentText_ += argument + " ";
  }
  if (!owned) {
    if (instances.bringRunningInstanceToFront) instances.bringRunningInstanceToFront(environmentLabel_);
    if (instances.sendToRunningInstance) instances.sendToRunningInstance(environmentLabel_, "foreground");
    launcherMutex_.reset();
    // mainRunStarted_ is still false here, so this call leaves the view alone and does not destroy
    // a session, localization or settings that were never created.
    OnAboutToQuit();
    return false;
  }

  launcher::SetUpLogFile("LauncherLog");
  // The page is never rendered as root: run as root, the launcher needs the
  // user who asked for the rights, as whom its browser then runs.
  compat::InvokingUser invoking;
  if (geteuid() == 0 && !compat::FindInvokingUser(invoking)) {
    const char* text =
        "The launcher runs as root, and no user who asked for administrator rights is known (SUDO_UID, "
        "PKEXEC_UID): its page is never shown as root. Start it as the player, or through sudo or pkexec.";
    Logger::Log(text, Logger::Critical);
    fprintf(stderr, "QuorinLauncher: %s\n", text);
    // The false returned below does not tell why the run ended; the exit code is left here for the
    // caller.
    FailedStartCode() = kRootRefusedExitCode;
    launcherMutex_.reset();
    return false;
  }
  // From here on OnAboutToQuit also clears the view and destroys the session, the localization and
  // the settings.
  mainRunStarted_ = true;
  if (host.createHandler) host.createHandler();

  // A second pass is needed because the first one stops at a link, and a switch may follow it.
  // Both switches must be known before the browser and the diagnostics thread start below.
  for (int i = 0; i < argc_; ++i) {
    if (!argv_[i]) continue;
    if (strcmp(argv_[i], "-usesoftwarerendering") == 0) SetSoftwareRendering(true);
    if (strcmp(argv_[i], "-rundiagnostics") == 0) runDiagnostics_ = true;
  }

  const std::string appData = AppDataFolder();
  // The per-user folder is the player's alone; made here first, before the
  // browser's profile inside it would make it with the usual mode.
  if (!appData.empty() && !compat::EnsurePrivateFolder(appData)) {
    Logger::Log(("The per-user folder is not private: " + appData).c_str(), Logger::Warning);
  }
  CreateLauncherSettings(appData + "/settings.dat", environmentLabel_);
  Localization::SetFailureSink(SendLocalizationFailure);
  // The language comes from the settings, so they must exist by now. The failure sink is set first
  // so that it is in place while Create runs.
  if (!Localization::Exists()) Localization::Create(Settings()->GetLanguage());

  auto* window = new QtClientMainWindow(this);
  window->setWindowIcon(QIcon(":/images/client.ico"));
  mainWindow_ = window;
  CreateTray();

  LauncherServices& services = LauncherProcessServices();
  services.environmentLabel = environmentLabel_;
  services.localize = [](const std::string& key) { return std::string(Localization::GetString(key.c_str())); };
  // The message may be asked for on another thread, while widgets belong to this object's thread.
  // The queued call moves it there and carries its own copy of the text.
  services.showTrayMessage = [this](const std::string& text) {
    QMetaObject::invokeMethod(this, [this, text] { ShowTrayMessage(QString::fromStdString(text)); },
                              Qt::QueuedConnection);
  };
  RVNManager::Settings session;
  session.game.clientProductId = clientProductId_;
  session.game.updaterProductId = updaterProductId_;
  session.game.languageIndex = Settings()->GetLanguage();
  session.game.appDataFolder = appData;
  // A deferred uninstall link then closes the launcher once it is done.
  session.game.startedByLink = startedByLink_;
  session.hooks.startProductUpdateThread = [this] { StartProductUpdateThread(); };
  session.hooks.stopProductUpdateThread = [this] { StopProductUpdateThread(); };
  // OnAboutToQuit makes the same joins again; the joinable() tests let either side come first.
  // Diagnostics are cancelled before the join so that it does not wait for a full run.
  session.hooks.joinWorkerThreads = [this] {
    if (hardwareThread_.joinable()) hardwareThread_.join();
    if (diagnostics_) diagnostics_->Cancel();
    if (diagnosticsThread_.joinable()) diagnosticsThread_.join();
  };
  // The page's queued calls, the country code and the client information are
  // the session thread's own.
  QueuedCalls::Settings queued;
  // Read on each call, unlike the languageIndex stored in session.game above, which keeps the
  // value from the start. Without settings it answers 0.
  queued.languageIndex = [] {
    LauncherSettings* settings = Settings();
    return settings ? settings->GetLanguage() : 0u;
  };
  queued.productUncompressedSize = [](uint64_t product) -> uint64_t {
    RVNManager* manager = RVNManager::sInstance;
    return manager ? manager->GetGameManager().GetProductUncompressedSize(product) : 0;
  };
  // The platform's crash-report settings, from its client information.
  queued.clientInfo.setUpCrashReporting = launcher::SetUpCrashReporting;
  queued.clientInfo.setCrashReportingMode = launcher::SetCrashReportingMode;
  // The hooks set above are handed in and replaced by the result, so a session hook has to be
  // assigned before this line. queued must not be used after it.
  session.hooks = QueuedCalls::SessionHooks(std::move(queued), std::move(session.hooks));
  RVNManager::Initialize(fileHashConfig_, services, std::move(session));
  ReleaseLocalizationFailures();
  // The crash filter's copy of the session follows a sign-in within half a second.
  launcher::KeepSessionForCrashReports();
  auto* keepSession = new QTimer(this);
  connect(keepSession, &QTimer::timeout, this, [] { launcher::KeepSessionForCrashReports(); });
  keepSession->start(500);
  qInstallMessageHandler(launcher::QtMessageHandler);

  Logger::Log(std::string(79, '=').c_str(), Logger::Info);
  Logger::Log(("Launcher Version: " + launcher::VersionString()).c_str(), Logger::Info);
  Logger::Log(argumentText_.c_str(), Logger::Info);

  if (instances.uriPipeServer) {
    // The quit signal is cleared before the thread exists, so a new server cannot see an old one.
    // The thread reads pipeQuit_ and environmentLabel_ through this object and must be joined
    // before the object goes.
    pipeQuit_.Reset();
    pipeThread_ = std::thread([this, serve = instances.uriPipeServer] { serve(environmentLabel_, pipeQuit_); });
  }
  // Cleared before the thread starts: done afterwards, it could overwrite the true of a session
  // that ended at once, and WaitForSession would then sit out its whole bound.
  sessionEnded_ = false;
  sessionThread_ = std::thread([this] {
    RVNManager::Run(RVNManager::sInstance, argv_, argc_);
    sessionEnded_ = true;
  });
  // The page's first calls read the game manager, so the browser waits for
  // the session; a session that does not come up ends the start.
  if (!WaitForSession()) {
    // Stalled means neither running nor ended. JoinSessionThread reads this to decide whether it
    // may wait without a limit.
    sessionStalled_ = !sessionEnded_;
    FailStart(sessionEnded_ ? "its session ended before it had loaded the local game data"
                            : "its session did not load the local game data within " + Duration(startBounds_.session));
    return true;
  }
  CreateSystemInformation();
  if (runDiagnostics_) StartDiagnosticsThread();

  // A host without a start hook counts as a browser that did not start.
  bool started = host.start ? host.start(*window, SoftwareRendering(), appData + "/cache") : false;
  // OnAboutToQuit releases the handler and stops the browser only if this is true.
  browserInitialized_ = started;
  // Without its browser the window would stay black for good.
  if (!started) {
    FailStart("its browser did not start");
    return true;
  }
  if (host.painted) {
    // The check runs once, when the bound has passed. With this object as its context, it is
    // dropped if the object is destroyed earlier.
    QTimer::singleShot(startBounds_.firstFrame, this, [this] {
      PageHostHooks& page = PageHost();
      if (!page.painted || page.painted()) return;
      FailStart("its page drew nothing within " + Duration(startBounds_.firstFrame));
    });
  }

  RestoreMainWindow();
  Logger::Log("---- Settings Loaded ---- ", Logger::Info);
  Logger::Log((std::string("-=- Language: ") + Localization::GetLanguageName(Settings()->GetLanguage())).c_str(),
              Logger::Info);

  // The link comes last, when session and browser are up. An action "install/42" arrives as
  // {"install", "42"}.
  if (!linkAction.empty() && instances.handleUriAction) instances.handleUriAction(SplitLinkAction(linkAction), true);
  return true;
}

// Blocks the calling thread and looks every 5 ms. sRunning is tested before the deadline, so a
// session that comes up at the last moment still counts. The steady clock keeps the bound right
// when the system time is changed.
bool QtClientApplication::WaitForSession() {
  const auto deadline = std::chrono::steady_clock::now() + startBounds_.session;
  while (!RVNManager::sRunning.load()) {
    if (sessionEnded_.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Returns at once and does not stop the caller, which must return by itself. The process ends with
// kStartFailedExitCode only after the player has closed the box.
void QtClientApplication::FailStart(const std::string& why) {
  const std::string text = "The launcher cannot start: " + why + ".";
  Logger::Log(text.c_str(), Logger::Critical);
  if (mainWindow_) mainWindow_->hide();
  // Shown once the loop runs; its end ends the run.
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        QMessageBox box(QMessageBox::Critical, GetTaskbarTitle(),
                        QString::fromStdString(text + " Please start it again; if this keeps happening, reinstall it."));
        box.exec();
        QCoreApplication::exit(kStartFailedExitCode);
      },
      Qt::QueuedConnection);
}

// Does nothing if no session thread was started. A session that came up is joined without a limit,
// so RequestStop must have been called before.
void QtClientApplication::JoinSessionThread() {
  if (!sessionThread_.joinable()) return;
  if (sessionStalled_) {
    // A session that never came up may be stuck for good (a wedged disk, say):
    // the process then ends without it rather than hang on its way out.
    const auto deadline = std::chrono::steady_clock::now() + startBounds_.stalledSessionEnd;
    while (!sessionEnded_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!sessionEnded_.load()) {
      Logger::Log("The session thread did not end; the launcher ends without it.", Logger::Critical);
      // Returning is no way out: destroying a std::thread that is still joinable terminates the
      // program. _Exit ends the process without running destructors or exit handlers, which could
      // touch what the stuck thread still uses.
      std::_Exit(kStartFailedExitCode);
    }
  }
  sessionThread_.join();
}

// A launcher set to start minimized is not shown here at all.
void QtClientApplication::RestoreMainWindow() {
  LauncherSettings* settings = Settings();
  if (!mainWindow_ || !settings || settings->GetLaunchMinimized()) return;
  mainWindow_->show();
  if (settings->GetLaunchMaximized()) {
    if (mainWindow_->isMaximized())
      mainWindow_->showNormal();
    else
      mainWindow_->showMaximized();
    return;
  }
  // These starting values mean "nothing saved" and leave the window as it is. Position and size
  // are each applied only as a pair: x = 100 with y = -1 does not move it.
  int x = -1, y = -1, width = 0, height = 0;
  settings->GetWindowPosition(x, y);
  settings->GetWindowSize(width, height);
  if (x >= 0 && y >= 0) mainWindow_->move(x, y);
  if (width > 0 && height > 0) mainWindow_->resize(width, height);
  // Comes after move and resize because it has to judge the restored geometry, which may stem from
  // another screen.
  QtClientCommonWindow::FitToScreen(mainWindow_, true);
}

// First everything is told to stop, then the threads are joined, and only then is what they use
// destroyed. The uninstall and first-time modes have their own shutdown and skip all of this.
void QtClientApplication::OnAboutToQuit() {
  if (uninstallAll_) {
    ShutdownUninstallAll();
    return;
  }
  if (firstTimeMode_) {
    ShutdownFirstTimeSetup();
    return;
  }
  PageHostHooks& host = PageHost();
  if (folderDialog_) {
    folderDialog_->close();
    folderDialog_ = nullptr;
  }
  // Must come before the join of pipeThread_ below, which otherwise waits for a server that was
  // never told to quit.
  pipeQuit_.Signal();
  // A link's install may be waiting for the entitlements on the pipe thread.
  if (RVNManager::sInstance) RVNManager::sInstance->GetGameManager().StopLinkActions();
  if (RVNManager::sInstance) RVNManager::RequestStop();
  if (mainRunStarted_ && host.clearView) host.clearView();
  if (pipeThread_.joinable()) pipeThread_.join();

  delete mainWindow_;
  mainWindow_ = nullptr;
  showAction_ = nullptr;
  quitAction_ = nullptr;
  trayMenu_ = nullptr;
  delete trayIcon_;
  trayIcon_ = nullptr;

  // The session thread runs on RVNManager::sInstance, so it has to be over before Destroy.
  JoinSessionThread();
  if (hardwareThread_.joinable()) hardwareThread_.join();
  if (diagnostics_) diagnostics_->Cancel();
  if (diagnosticsThread_.joinable()) diagnosticsThread_.join();
  // The exchange makes a second call skip this block, so the browser is stopped once at most.
  if (browserInitialized_.exchange(false)) {
    if (host.releaseHandler) host.releaseHandler();
    if (host.stop) host.stop();
  }
  qInstallMessageHandler(nullptr);
  if (mainRunStarted_) {
    RVNManager::Destroy();
    Localization::Destroy();
    DestroyLauncherSettings();
  }
}
