// QuorinLauncher's main: the entry with the Qt application object.

#include "app/ProcessEntry.h"
#include "app/QtClientApplication.h"

int main(int argc, char** argv) {
  static int qtArgc = 0;
  launcher::EntryHooks hooks;
  hooks.createApplication = [](int& count, char** arguments) {
    qtArgc = count;
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    return QtClientApplication::Create(qtArgc, arguments) != nullptr;
  };
  hooks.exec = [] { return QApplication::exec(); };
  hooks.restartRequested = [] { return QtClientApplication::Instance()->RestartRequested(); };
  hooks.validateOnRestart = [] { return QtClientApplication::Instance()->ValidateOnRestart(); };
  hooks.destroyApplication = [] { delete QtClientApplication::Instance(); };
  return launcher::LauncherMain(argc, argv, hooks);
}
