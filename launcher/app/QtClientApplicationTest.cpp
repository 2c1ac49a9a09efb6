#include "app/QtClientApplication.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QWidget>

#include <fstream>
#include <sstream>

#include "Logger.h"
#include "Tesselcore.h"
#include "app/InstanceMutex.h"
#include "app/LauncherLog.h"
#include "app/testing/AppTesting.h"
#include "games/Shortcuts.h"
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
TEST(QtClientApplication, SecondStartHandsOverAndEnds) {
  setenv("XDG_RUNTIME_DIR", "/tmp", 0);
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

TEST(QtClientApplication, TitlesAndTrayWithoutALabel) {
  QtClientApplication& app = *QtClientApplication::Instance();
  EXPECT_EQ(app.GetTaskbarTitle().toStdString(), "Quorin Launcher");
  EXPECT_EQ(app.GetWindowTitle().toStdString(), "Quorin Launcher - Beta Version");
  app.ShowTrayMessage("nothing to show it on");  // no tray icon yet: nothing happens
}

}  // namespace
