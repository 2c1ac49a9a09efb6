#pragma once
// The launcher's one Qt application object: it reads the switches and the
// configuration, picks the start mode, owns the run's threads, windows, tray
// icon and single-instance mutex, and turns the launcher's own events into
// window actions on the Qt thread.

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProductErrorCodes.h"
#include "os/WakeEvent.h"
#include "shell/ShellWindowHost.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;
class LauncherSettings;
class SystemInformation;
class DiagnosticsReport;
class InstanceMutex;
class QtClientMainWindow;
class ProductUpdater;
class FirstTimeSetup;
class QtClientCommonWindow;
class QtClientUninstallWindow;
struct LocalizationFailure;

// The launcher's events; each posted with QCoreApplication::postEvent.
enum ELauncherEvent : int {
  kEventUpdateReady = 1000,
  kEventChangeLanguage = 1001,
  kEventBringToForeground = 1002,
  kEventMinimizeButton = 1003,
  kEventMaximizeRestoreButton = 1004,
  kEventCloseButton = 1005,
};

template <int kType>
class QtClientEvent : public QEvent {
 public:
  QtClientEvent() : QEvent(static_cast<QEvent::Type>(kType)) {}
};
using QtClientEventUpdateReady = QtClientEvent<kEventUpdateReady>;
using QtClientChangeLanguage = QtClientEvent<kEventChangeLanguage>;
using QtClientBringToForeground = QtClientEvent<kEventBringToForeground>;
using QtClientEventMinimizeButton = QtClientEvent<kEventMinimizeButton>;
using QtClientEventMaximizeRestoreButton = QtClientEvent<kEventMaximizeRestoreButton>;
using QtClientEventCloseButton = QtClientEvent<kEventCloseButton>;

// A normal run that could not reach its session or its browser ends with
// this, as a start that did not happen.
constexpr int kStartFailedExitCode = -1;

// What the application asks of the page host (the browser, its client
// handler and the page's view). The host fills it in before the normal run.
struct PageHostHooks {
  // Creates the client handler; before the browser starts.
  std::function<void()> createHandler;
  // Starts the browser for the main window; true when it started.
  std::function<bool(QtClientMainWindow& window, bool softwareRendering, const std::string& cachePath)> start;
  // The view stops drawing into the window that goes next.
  std::function<void()> clearView;
  // Releases the client handler on the browser's UI thread and waits for it.
  std::function<void()> releaseHandler;
  // Stops the browser.
  std::function<void()> stop;
  // The page has drawn a frame into the main window.
  std::function<bool()> painted;
  // The page hears of the main window (nothing while no handler exists).
  std::function<void(const char* state)> notifyVisibility;
  std::function<void(const char* state)> notifyWindowState;
};

// The single-instance and link pieces the normal run relies on.
struct InstanceHooks {
  std::function<std::unique_ptr<InstanceMutex>(const std::string& label)> createLauncherMutex;
  std::function<bool(const std::string& label, const std::string& message)> sendToRunningInstance;
  std::function<void(const std::string& label)> bringRunningInstanceToFront;
  // Serves the link pipe until quit is signalled; run on the pipe thread.
  std::function<void(const std::string& label, const compat::WakeEvent& quit)> uriPipeServer;
  std::function<void(const std::vector<std::string>& parts, bool deferred)> handleUriAction;
};

class QtClientApplication : public QApplication, public ShellWindowHost {
 public:
  // Constructs the application and starts it; null (and nothing left) when
  // the start failed.
  static QtClientApplication* Create(int& argc, char** argv);
  // The process's exit code when Create gave null: -1, or a code that says why.
  static int& FailedStartCode();
  // Run as root without a user who asked for the rights: the page would be
  // rendered as root, so the launcher does not start (EX_NOPERM).
  static constexpr int kRootRefusedExitCode = 77;
  static QtClientApplication* Instance();
  // Hooks the pieces above the shell fill in before Create (kept for the run).
  static PageHostHooks& PageHost();
  static InstanceHooks& Instances();

  ~QtClientApplication() override;

  bool Start();
  bool RunMain();
  void OnAboutToQuit();
  void OnTrayActivated(int reason);

  // ---- offline flag (any thread) ----
  bool IsInOfflineMode();
  void SetOffline(bool offline);
  void SetOfflineFromError(Rovanel::EProductErrorCode code);

  // ---- restart and posting (any thread) ----
  void Restart() override;
  void RequestValidateOnRestart() { validateOnRestart_ = true; }
  static void PostMinimize();
  static void PostMaximizeRestore();
  static void PostClose();
  static void PostChangeLanguage();
  static void PostBringToForeground();
  static void PostUpdateReady();

  void SetTitleArea(int captionHeight, int buttonsWidth, int buttonsHeight);
  void ShowTrayMessage(const QString& text) override;
  void StartHardwareInfoThread(bool flag, const std::string& hardwareList);
  // The hardware survey's object, over the real tools, telemetry and page.
  void CreateSystemInformation();
  // The self-update thread (started by the session thread once the client
  // information is in; woken by the page's update check).
  void StartProductUpdateThread();
  void WakeProductUpdateThread();
  void StopProductUpdateThread();
  void StartDiagnosticsThread();

  // ---- what the run decided ----
  bool RestartRequested() const { return restart_.load(); }
  bool ValidateOnRestart() const { return validateOnRestart_.load(); }
  bool IsFirstTimeMode() const { return firstTimeMode_; }
  bool UseBetaBranch() const { return useBetaBranch_; }
  bool ValidateSwitch() const { return validateSwitch_.load(); }
  void ClearValidateSwitch() { validateSwitch_ = false; }
  bool FileHashConfig() const { return fileHashConfig_; }
  bool StartedByLink() const { return startedByLink_; }
  bool BrowserInitialized() const { return browserInitialized_.load(); }
  const std::string& EnvironmentLabel() const { return environmentLabel_; }
  const std::string& ArgumentText() const { return argumentText_; }
  uint64_t ClientProductId() const { return clientProductId_; }
  uint64_t ClientBranchId() const { return clientBranchId_; }
  uint64_t ClientBetaBranchId() const { return clientBetaBranchId_; }
  uint64_t UpdaterProductId() const { return updaterProductId_; }
  uint64_t UpdaterBranchId() const { return updaterBranchId_; }
  uint64_t UpdaterBetaBranchId() const { return updaterBetaBranchId_; }
  QWidget* MainWindow() const { return mainWindow_; }
  std::shared_ptr<SystemInformation> GetSystemInformation() const { return systemInformation_; }
  // The diagnostics run of the moment (null before the first); the page's
  // calls start and read it on the browser's UI thread.
  std::shared_ptr<DiagnosticsReport> GetDiagnostics() const { return diagnostics_; }
  void SetFolderDialog(QWidget* dialog) { folderDialog_ = dialog; }
  static bool SoftwareRendering();
  static void SetSoftwareRendering(bool on);

  // ---- ShellWindowHost ----
  QString GetTaskbarTitle() const override;
  QString GetWindowTitle() const override;
  void NotifyClientVisibility(const char* state) override;
  void NotifyClientWindowState(const char* state) override;
  bool GetDisplayCloseToTrayMessage() const override;
  void SetDisplayCloseToTrayMessage(bool value) override;
  void SaveSettings() override;
  void SetWindowPosition(int x, int y) override;
  void SetWindowSize(int width, int height) override;
  void SetLaunchMaximized(bool value) override;
  // The game objects' installers-idle flag: clear while the helper installs
  // dependencies.
  bool IsUpdateAllowed() const override;
  void SetUpdateWindowShown(bool shown) override { updateWindowShown_ = shown; }
  float GetTaskProgress(uint32_t task) override;
  void PauseTask(uint32_t task) override;
  void ResumeTask(uint32_t task) override;
  int GetFirstTimeStep() const override;
  uint64_t GetFirstTimeCurrentTask() const override;
  // The game manager's uninstall of the moment (GameManager::sUninstallTask).
  uint32_t GetUninstallTask() const override;

  // The process's launcher settings; null before the first CreateLauncherSettings.
  static LauncherSettings* Settings();

  // Localisation's failure sink: a telemetry event with the launcher's
  // extended code. Failures before the library runs are kept (a few) until
  // ReleaseLocalizationFailures, which each mode calls once it has started it.
  static void SendLocalizationFailure(const LocalizationFailure& failure);
  static void ReleaseLocalizationFailures();

  bool event(QEvent* event) override;

 protected:
  QtClientApplication(int& argc, char** argv);
  void UseArguments(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
  }
  // The one window of the set-up modes: shown, kept as the main window while
  // it lives, and its closing (cancel, close) quits; the shutdown then ends
  // the mode's worker.
  void ShowSetupWindow(QtClientCommonWindow* window);
  // The uninstall-all worker's uninstall of every installed game, each
  // game's text shown in the window while it is there (worker thread).
  void UninstallAllGamesInto(const QPointer<QtClientUninstallWindow>& window);

  // How long the normal run waits for its session to load the local game
  // data, then for the page's first frame, and at the quit for a session
  // that never came up. A start that misses either shows an error and quits
  // with kStartFailedExitCode.
  struct StartBounds {
    std::chrono::milliseconds session{30000};
    std::chrono::milliseconds firstFrame{60000};
    std::chrono::milliseconds stalledSessionEnd{10000};
  };
  StartBounds startBounds_;

 private:
  // A launcher mutex that could not be made: the runtime folder's problem, told
  // in the log and on standard error.
  static void SayWhyNoLauncherMutex();
  void ReadSwitches();
  void ReadConfiguration();
  bool RunFirstTimeSetup();
  bool RunUninstallAll();
  void ShutdownUninstallAll();
  void CreateTray();
  void SetTrayTexts();
  void RestoreMainWindow();
  bool WaitForSession();
  void FailStart(const std::string& why);
  void JoinSessionThread();
  void ShutdownFirstTimeSetup();
  uint64_t CurrentBranch(bool client) const;
  uint64_t OtherBranch(bool client) const;
  std::string AppDataFolder() const;
  std::string ProgramFolder() const;

  int argc_;
  char** argv_;
  std::atomic<bool> browserInitialized_{false};
  std::atomic<bool> restart_{false};
  std::atomic<bool> validateOnRestart_{false};
  bool firstTimeMode_ = false;
  bool uninstallActions_ = false;
  bool uninstallAll_ = false;
  bool fileHashConfig_ = true;
  std::shared_ptr<SystemInformation> systemInformation_;
  std::shared_ptr<DiagnosticsReport> diagnostics_;
  // The window of the mode; delete-on-close in the set-up modes.
  QPointer<QWidget> mainWindow_;
  QAction* showAction_ = nullptr;
  QAction* quitAction_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QSystemTrayIcon* trayIcon_ = nullptr;
  std::thread sessionThread_;
  std::thread workerThread_;
  std::thread pipeThread_;
  std::thread hardwareThread_;
  std::thread diagnosticsThread_;
  compat::WakeEvent pipeQuit_;
  uint64_t clientProductId_ = 1, clientBranchId_ = 1, clientBetaBranchId_ = 7;
  uint64_t updaterProductId_ = 2, updaterBranchId_ = 2, updaterBetaBranchId_ = 8;
  std::string environmentLabel_;
  bool useBetaBranch_ = false;
  bool updateWindowShown_ = false;
  bool startedByLink_ = false;
  std::atomic<bool> validateSwitch_{false};
  bool runDiagnostics_ = false;
  QPointer<QWidget> folderDialog_;
  std::unique_ptr<InstanceMutex> launcherMutex_;
  std::string argumentText_;
  std::mutex updaterMutex_;
  std::unique_ptr<ProductUpdater> productUpdater_;
  std::unique_ptr<FirstTimeSetup> firstTimeSetup_;
  // Set by the first-time shutdown: the worker stops waiting for its box.
  std::atomic<bool> firstTimeQuitting_{false};
  bool mainRunStarted_ = false;
  // Set at the end of the session thread's run.
  std::atomic<bool> sessionEnded_{false};
  // The session did not come up in time and may never end.
  bool sessionStalled_ = false;
};
