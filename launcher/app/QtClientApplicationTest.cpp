#include "app/QtClientApplication.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Logger.h"
#include "Tesselcore.h"
#include "app/InstanceMutex.h"
#include "app/LauncherLog.h"
#include "app/UninstallActions.h"
#include "app/testing/AppTesting.h"
#include "games/DependenciesOperation.h"
#include "games/RVNManager.h"
#include "games/LauncherServices.h"
#include "games/TelemetrySink.h"
#include "games/Shortcuts.h"
#include "games/testing/ScriptedLibrary.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"
#include "shell/QtClientSetupWindows.h"

namespace {

int CountUpdateWindows() {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<QtClientUpdateWindow*>(widget) && widget->isVisible()) ++count;
  return count;
}

TEST(QtClientApplication, UpdateReadyOpensOneWindowOnly) {
  QtClientApplication::PostUpdateReady();
  QtClientApplication::PostUpdateReady();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(CountUpdateWindows(), 1);
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<QtClientUpdateWindow*>(widget)) widget->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(QtClientApplication, QtWarningsReachTheLauncherLog) {
  char pattern[] = "/tmp/app-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/";
  Rovanel::InitializeLogging("Quorin Launcher", "1.17.1", nullptr, nullptr);
  launcher::SetUpLogFileIn(folder, "LauncherLog");
  qInstallMessageHandler(launcher::QtMessageHandler);
  qWarning("a warning from Qt");
  qInstallMessageHandler(nullptr);
  Rovanel::ShutdownLogging();
  std::ifstream in(folder + "logs/LauncherLog.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("{Warning} a warning from Qt"), std::string::npos) << text.str();
  // The next run keeps this one's file as the previous one.
  launcher::SetUpLogFileIn(folder, "LauncherLog");
  std::ifstream previous(folder + "logs/LauncherLog.previous.log");
  EXPECT_TRUE(previous.good());
  ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}

TEST(QtClientApplication, OfflineFromTaskCodes) {
  QtClientApplication& app = *QtClientApplication::Instance();
  for (int code : {21, 24, 25, 28, 44}) {
    app.SetOffline(false);
    app.SetOfflineFromError(static_cast<Rovanel::EProductErrorCode>(code));
    EXPECT_TRUE(app.IsInOfflineMode()) << code;
  }
  for (int code : {0, 1, 19, 32, 45}) {
    app.SetOffline(true);
    app.SetOfflineFromError(static_cast<Rovanel::EProductErrorCode>(code));
    EXPECT_FALSE(app.IsInOfflineMode()) << code;
  }
}

// Another launcher holds the mutex: a link goes to it, anything else brings
// it to the front; neither start opens a window.
// The switches and the start mode Start picks from them and from the
// required files in the working folder. Each start runs in a child of its
// own, since a start's choices stay with the application object. No mutex
// is to be had, so every mode ends at once; the normal run hands over
// ("foreground") to the launcher it takes to be running.
TEST(QtClientApplication, SwitchesAndStartModes) {
  enum : int { kBeta = 1, kValidate = 2, kFileHash = 4, kFirstTime = 8, kNormalRun = 16, kStarted = 32 };
  struct Case {
    std::vector<std::string> arguments;
    bool requiredFiles;
    int expected;
  } cases[] = {
      {{}, true, kFileHash | kNormalRun},
      {{"-usebetabranch", "-validatelauncher", "-disablefilehashconfig"}, true, kBeta | kValidate | kNormalRun},
      // Switches match whole and exactly.
      {{"-usebetabranchx", "usebetabranch", "-UseBetaBranch", "-validate"}, true, kFileHash | kNormalRun},
      {{"-usebetabranch"}, false, kBeta | kFileHash | kFirstTime},
      // The uninstall of everything comes before the required files' check.
      {{"-uninstallactionsfull"}, false, kFileHash},
  };
  for (const Case& c : cases) {
    compat::TestFolder folder;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chdir(folder.Path().c_str()) != 0) _exit(100);
      if (c.requiredFiles)
        for (const char* name : kRequiredFiles) std::ofstream(folder / name).put('\n');
      bool handedOver = false;
      InstanceHooks& hooks = QtClientApplication::Instances();
      hooks = InstanceHooks{};
      hooks.sendToRunningInstance = [&](const std::string&, const std::string& text) {
        handedOver = handedOver || text == "foreground";
        return true;
      };
      std::vector<std::string> arguments = c.arguments;
      arguments.insert(arguments.begin(), "QuorinLauncher");
      std::vector<char*> argv;
      for (std::string& each : arguments) argv.push_back(each.data());
      argv.push_back(nullptr);
      TestApplication& app = TestApplication::Get();
      app.UseArguments(static_cast<int>(arguments.size()), argv.data());
      const bool started = app.Start();
      _exit((app.UseBetaBranch() ? kBeta : 0) | (app.ValidateSwitch() ? kValidate : 0) |
            (app.FileHashConfig() ? kFileHash : 0) | (app.IsFirstTimeMode() ? kFirstTime : 0) |
            (handedOver ? kNormalRun : 0) | (started ? kStarted : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string row;
    for (const std::string& each : c.arguments) row += each + " ";
    ASSERT_TRUE(WIFEXITED(status)) << row;
    EXPECT_EQ(WEXITSTATUS(status), c.expected) << row << (c.requiredFiles ? "with" : "without") << " the files";
  }
}

TEST(QtClientApplication, SecondStartHandsOverAndEnds) {
  // A runtime folder of its own: without one, every run of this user on the
  // machine shares the launcher's mutex, and another run may hold it.
  compat::TestFolder runtime;
  compat::ScopedEnvironment runtimeEnv("XDG_RUNTIME_DIR", runtime.Path());
  std::unique_ptr<InstanceMutex> running = CreateLauncherMutex("");
  ASSERT_TRUE(running && running->Wait(100));

  std::vector<std::string> sent;
  int fronted = 0;
  InstanceHooks& hooks = QtClientApplication::Instances();
  hooks.createLauncherMutex = [](const std::string& label) { return CreateLauncherMutex(label); };
  hooks.sendToRunningInstance = [&](const std::string&, const std::string& text) {
    sent.push_back(text);
    return true;
  };
  hooks.bringRunningInstanceToFront = [&](const std::string&) { ++fronted; };

  std::string program = "QuorinLauncher";
  std::string link = GetUriScheme("") + "install/12";
  std::string other = "-x";
  char* withLink[] = {program.data(), other.data(), link.data(), nullptr};
  TestApplication& app = TestApplication::Get();
  app.UseArguments(3, withLink);
  EXPECT_FALSE(app.RunMain());
  EXPECT_EQ(sent, std::vector<std::string>{"install/12"});
  EXPECT_EQ(fronted, 0);
  EXPECT_EQ(app.MainWindow(), nullptr);

  sent.clear();
  char* plain[] = {program.data(), other.data(), nullptr};
  app.UseArguments(2, plain);
  EXPECT_FALSE(app.RunMain());
  EXPECT_EQ(sent, std::vector<std::string>{"foreground"});
  EXPECT_EQ(fronted, 1);
  EXPECT_EQ(app.MainWindow(), nullptr);
  hooks = InstanceHooks{};
}

// The session's library, stuck for good in the session thread's first call.
class StuckLibrary : public ScriptedLibrary {
 public:
  void SetIntermediateProductDir(const char*) override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

// A normal run in a child of its own, with a session library of the kind
// given (made in the child: a library's threads do not cross a fork) and a
// page host that never paints; the error box is closed as soon as it shows.
// What the child saw comes back as lines, and its exit status.
struct StartOutcome {
  bool ended = false;
  int status = 0;
  std::string said;
};
enum class ESessionLibrary { Stuck, Offline };
StartOutcome RunMainInAChild(ESessionLibrary kind, bool browserStarts, std::chrono::milliseconds sessionBound) {
  compat::TestFolder folder;
  StartOutcome outcome;
  int report[2];
  if (pipe(report) != 0) return outcome;
  pid_t child = fork();
  if (child < 0) return outcome;
  if (child == 0) {
    close(report[0]);
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      ssize_t ignored = write(report[1], text.data(), text.size());
      (void)ignored;
    };
    for (const char* name : {"run", "data", "config", "registry"}) mkdir((folder / name).c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("QUORIN_REGISTRY_ROOT", (folder / "registry").c_str(), 1);
    // Run as root, the normal run needs the user who asked for the rights.
    if (geteuid() == 0 && !getenv("SUDO_UID") && !getenv("PKEXEC_UID")) setenv("SUDO_UID", "65534", 1);
    std::unique_ptr<ScriptedLibrary> library;
    if (kind == ESessionLibrary::Stuck) {
      library = std::make_unique<StuckLibrary>();
    } else {
      library = std::make_unique<ScriptedLibrary>();
      library->SetHeartbeat(false);
      library->RefuseStarts(Rovanel::EProductErrorCode_ConnectionFailure);
    }
    LauncherServices& services = LauncherProcessServices();
    services.library = library.get();
    services.telemetry = TelemetrySink{};
    QtClientApplication::Instances() = InstanceHooks{};
    QtClientApplication::Instances().createLauncherMutex = [](const std::string& label) {
      return CreateLauncherMutex(label);
    };
    PageHostHooks page;
    page.start = [&, browserStarts](QtClientMainWindow&, bool, const std::string&) {
      say("browser started");
      return browserStarts;
    };
    page.painted = [] { return false; };
    QtClientApplication::PageHost() = page;
    std::string program = "QuorinLauncher";
    char* argv[] = {program.data(), nullptr};
    TestApplication& app = TestApplication::Get();
    app.UseArguments(1, argv);
    app.startBounds_.session = sessionBound;
    app.startBounds_.firstFrame = std::chrono::milliseconds(300);
    app.startBounds_.stalledSessionEnd = std::chrono::milliseconds(500);
    say(std::string("RunMain ") + (app.RunMain() ? "true" : "false"));
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible()) continue;
        say("box: " + box->text().toStdString());
        say(std::string("window ") + (app.MainWindow() && app.MainWindow()->isVisible() ? "shown" : "hidden"));
        box->accept();
      }
    });
    answer.start(20);
    const int code = QApplication::exec();
    say("exec ended with " + std::to_string(code));
    _exit(code & 0xFF);
  }
  close(report[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t ended = 0;
  while ((ended = waitpid(child, &outcome.status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &outcome.status, 0);
  }
  outcome.ended = ended != 0;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) outcome.said.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  return outcome;
}

// A normal run that cannot reach its session or whose page never draws does
// not wait without end, nor leave a black window: it shows an error instead
// of the main window and quits with the start's failure code. A session
// stuck for good is left behind on the way out.
TEST(QtClientApplication, StartWithoutSessionOrPageShowsAnErrorAndQuits) {
  struct Case {
    const char* name;
    ESessionLibrary library;
    bool browserStarts;
    const char* error;
    bool browserAsked;
    bool sessionJoined;
  } cases[] = {
      {"stuck session", ESessionLibrary::Stuck, true, "its session did not load the local game data within 500 ms.", false, false},
      {"no browser", ESessionLibrary::Offline, false, "its browser did not start.", true, true},
      {"no frame", ESessionLibrary::Offline, true, "its page drew nothing within 300 ms.", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session that comes up gets time enough on a loaded machine.
    const auto sessionBound = c.library == ESessionLibrary::Stuck ? std::chrono::milliseconds(500) : std::chrono::seconds(30);
    const StartOutcome outcome = RunMainInAChild(c.library, c.browserStarts, sessionBound);
    const std::string& said = outcome.said;
    ASSERT_TRUE(outcome.ended) << "the start did not end within 60 s; it said:\n" << said;
    ASSERT_TRUE(WIFEXITED(outcome.status)) << said;
    EXPECT_EQ(WEXITSTATUS(outcome.status), kStartFailedExitCode & 0xFF) << said;
    EXPECT_NE(said.find("RunMain true"), std::string::npos) << said;
    EXPECT_NE(said.find(std::string("box: The launcher cannot start: ") + c.error), std::string::npos) << said;
    EXPECT_NE(said.find("window hidden"), std::string::npos) << said;
    EXPECT_EQ(said.find("browser started") != std::string::npos, c.browserAsked) << said;
    EXPECT_EQ(said.find("exec ended with -1") != std::string::npos, c.sessionJoined) << said;
  }
}

TEST(QtClientApplication, TitlesAndTrayWithoutALabel) {
  QtClientApplication& app = *QtClientApplication::Instance();
  EXPECT_EQ(app.GetTaskbarTitle().toStdString(), "Quorin Launcher");
  EXPECT_EQ(app.GetWindowTitle().toStdString(), "Quorin Launcher - Beta Version");
  app.ShowTrayMessage("nothing to show it on");  // no tray icon yet: nothing happens
}

// The update can be applied only while no dependency installer runs.
TEST(QtClientApplication, UpdateApplyWaitsForDependencyInstalls) {
  QtClientApplication& app = *QtClientApplication::Instance();
  InstallersIdle().store(false);
  auto* window = new QtClientUpdateWindow(&app);
  EXPECT_FALSE(app.IsUpdateAllowed());
  EXPECT_FALSE(window->ApplyButton()->isEnabled());
  InstallersIdle().store(true);
  window->Tick();
  EXPECT_TRUE(window->ApplyButton()->isEnabled());
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Cancelling or closing a set-up window ends the run (the loop quits), and
// the application forgets the window once it is deleted.
TEST(QtClientApplication, ClosingASetUpWindowQuitsAndForgetsIt) {
  TestApplication& app = TestApplication::Get();
  for (bool firstTime : {true, false}) {
    SCOPED_TRACE(firstTime ? "first-time window, cancel" : "uninstall window, closed");
    QtClientCommonWindow* window = nullptr;
    if (firstTime) {
      auto* setup = new QtClientFirstTimeWindow(&app);
      QTimer::singleShot(0, setup, [setup] { setup->CancelButton()->click(); });
      window = setup;
    } else {
      window = new QtClientUninstallWindow(&app);
      QTimer::singleShot(0, window, [window] { window->close(); });
    }
    app.ShowSetupWindow(window);
    EXPECT_EQ(app.MainWindow(), window);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app.MainWindow(), nullptr);
    // Events that reach for the main window find none.
    QtClientApplication::PostBringToForeground();
    QtClientApplication::PostMinimize();
    QtClientApplication::PostClose();
    QCoreApplication::processEvents();
  }
  // A set-up window deleted while the loop still runs is forgotten at once.
  auto* window = new QtClientFirstTimeWindow(&app);
  app.ShowSetupWindow(window);
  QObject::disconnect(window, &QtClientCommonWindow::Closed, &app, nullptr);
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(app.MainWindow(), nullptr);
  QtClientApplication::PostBringToForeground();
  QtClientApplication::PostMaximizeRestore();
  QCoreApplication::processEvents();
}

// The uninstall-all worker uninstalls through the session's game manager:
// the window shows each game's text, and its bar follows the running
// uninstall's task.
TEST(QtClientApplication, UninstallAllGoesThroughTheGameManager) {
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  harness.services.localize = [](const std::string& key) {
    return key == "rvn.uninstallgames.uninstall" ? std::string("Removing __game__") : key;
  };
  harness.library.AddProduct(7, "Seven", 71);
  harness.library.AddBranch(7, 71);
  harness.library.SetInstalledBranches(7, 1);
  RVNManager::Initialize(false, harness.services, RVNManager::Settings{harness.settings, {}, nullptr});
  ASSERT_NE(RVNManager::sInstance, nullptr);

  TestApplication& app = TestApplication::Get();
  auto* window = new QtClientUninstallWindow(&app);
  QPointer<QtClientUninstallWindow> shown(window);
  std::thread worker([&app, shown] { app.UninstallAllGamesInto(shown); });
  Rovanel::TaskHandle task = harness.library.WaitForTask(Rovanel::ERVNTaskType_UninstallBranch);
  if (task != Rovanel::kNoTask) {
    // Published once the library has taken the uninstall.
    EXPECT_TRUE(Eventually([&] { return app.GetUninstallTask() == task; }));
    EXPECT_TRUE(Eventually([&] {
      QCoreApplication::processEvents();
      return window->TextLabel()->text() == "Removing Seven";
    }));
    // Closed meanwhile: the texts that follow reach nobody.
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    harness.library.Complete(task, Rovanel::EProductErrorCode_Success);
  }
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_NE(task, Rovanel::kNoTask);
  EXPECT_EQ(app.GetUninstallTask(), QtClientUninstallWindow::kNoTask);
  EXPECT_TRUE(shown.isNull());
  RVNManager::Destroy();
}

}  // namespace
