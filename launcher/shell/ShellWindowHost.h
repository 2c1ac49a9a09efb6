#pragma once
// What the launcher's windows ask of the application that owns them. The
// application object implements it; every call comes on the Qt thread.

#include <QString>

#include <cstdint>

class ShellWindowHost {
 public:
  virtual ~ShellWindowHost() = default;

  // "Quorin Launcher", with " - <label> Environment" for a second environment.
  virtual QString GetTaskbarTitle() const = 0;
  // The caption of a window's own title row: "Quorin Launcher - Beta Version",
  // with the same environment suffix.
  virtual QString GetWindowTitle() const = 0;
  // A balloon of the tray icon; nothing without one.
  virtual void ShowTrayMessage(const QString& text) = 0;

  // The page hears of the main window: "active", "background", "minimized"
  // (visibility) and "normal", "minimized", "maximized" (window state).
  // Nothing while no browser handler exists.
  virtual void NotifyClientVisibility(const char* state) = 0;
  virtual void NotifyClientWindowState(const char* state) = 0;

  // The launcher settings that the main window keeps up to date; written to
  // "settings.dat" at the settings' next save.
  virtual bool GetDisplayCloseToTrayMessage() const = 0;
  virtual void SetDisplayCloseToTrayMessage(bool value) = 0;
  virtual void SaveSettings() = 0;
  virtual void SetWindowPosition(int x, int y) = 0;
  virtual void SetWindowSize(int width, int height) = 0;
  virtual void SetLaunchMaximized(bool value) = 0;

  // The update window: apply restarts through the updater; the apply button
  // is enabled only while updates are allowed (not while dependencies are
  // being installed); its destructor clears the shown flag.
  virtual void Restart() = 0;
  virtual bool IsUpdateAllowed() const = 0;
  virtual void SetUpdateWindowShown(bool shown) = 0;

  // Tasks of the content library that the set-up windows follow. A handle
  // the library does not know gives 0 progress and is ignored otherwise.
  virtual float GetTaskProgress(uint32_t task) = 0;
  virtual void PauseTask(uint32_t task) = 0;
  virtual void ResumeTask(uint32_t task) = 0;
  // Written by the first-time set-up worker: its step (1 to 5) and the task
  // it waits for (low 32 bits are the handle).
  virtual int GetFirstTimeStep() const = 0;
  virtual uint64_t GetFirstTimeCurrentTask() const = 0;
  // The running uninstall task of the uninstall-all run, 0xFFFFFFFF when none.
  virtual uint32_t GetUninstallTask() const = 0;
};
