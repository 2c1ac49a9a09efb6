// QuorinLauncher's whole program (see LauncherProgram.h).

#include "app/LauncherProgram.h"

#include "app/InstanceMutex.h"
#include "app/LauncherPageHost.h"
#include "app/LauncherUriTarget.h"
#include "app/LinkPipe.h"
#include "app/ProcessEntry.h"
#include "app/QtClientApplication.h"

namespace {
// Built on first use and kept until the process ends. The pipe server and the link handler both
// get this one object, so they share whatever state it holds.
LauncherUriTarget& UriTarget() {
  static LauncherUriTarget target{GameManagerLinkTargets()};
  return target;
}
}  // namespace

// The hooks are reached through static accessors, so they can be filled before an application
// object exists.
void SetUpLauncherProgram() {
  QtClientApplication::PageHost() = MakeLauncherPageHost();

  InstanceHooks& instances = QtClientApplication::Instances();
  instances.createLauncherMutex = [](const std::string& label) { return CreateLauncherMutex(label); };
  instances.sendToRunningInstance = [](const std::string& label, const std::string& text) {
    SendToRunningInstance(text, label);
    return true;
  };
  instances.bringRunningInstanceToFront = [](const std::string&) {
    const std::string path = launcher::GetExecutablePath();
    // Keeps the folder with its last slash: "/opt/q/QuorinLauncher" gives "/opt/q/". Without a
    // slash, npos + 1 wraps to 0 and the folder is empty.
    BringRunningInstanceToFront(path.substr(0, path.rfind('/') + 1));
  };
  instances.uriPipeServer = [](const std::string& label, const compat::WakeEvent& quit) {
    UriPipeServer(label, UriTarget(), quit);
  };
  instances.handleUriAction = [](const std::vector<std::string>& parts, bool deferred) {
    HandleUriAction(parts, deferred, UriTarget());
  };
}

int RunLauncherProgram(int argc, char** argv) {
  // Static because QApplication keeps a reference to its argument count, which must stay valid as
  // long as the application object.
  static int qtArgc = 0;
  launcher::EntryHooks hooks;
  hooks.createApplication = [](int& count, char** arguments) {
    qtArgc = count;
    // Qt needs this attribute set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    return QtClientApplication::Create(qtArgc, arguments) != nullptr;
  };
  hooks.failedStartCode = [] { return QtClientApplication::FailedStartCode(); };
  hooks.exec = [] { return QApplication::exec(); };
  // This and the next hook read the application object, so they must run before destroyApplication
  // deletes it.
  hooks.restartRequested = [] { return QtClientApplication::Instance()->RestartRequested(); };
  hooks.validateOnRestart = [] { return QtClientApplication::Instance()->ValidateOnRestart(); };
  hooks.destroyApplication = [] { delete QtClientApplication::Instance(); };
  return launcher::LauncherMain(argc, argv, hooks);
}

int QuorinLauncherMain(int argc, char** argv) {
  SetUpLauncherProgram();
  return RunLauncherProgram(argc, argv);
}
