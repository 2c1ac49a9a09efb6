#pragma once
// The updater's one window: a caption with the application name, one line of
// localised text and a progress bar. It runs on a thread of its own, the
// process's only Qt thread, which lives from the first show to the end of the
// process; the updater's main thread feeds the bar from the library's task
// progress and closes the window when the work is done. It has no buttons and
// the player cannot close it.

#include <atomic>
#include <string>

// Set by the updater's completion callback once the task it waits for has
// ended (after it stored the result); the updater clears it after each task.
extern std::atomic<bool> gTaskDone;

// A task's per cent done: the updater gives the library's progress, 0 while
// the library has not been started. Without a reader the bar reads 0.
using TaskProgressReader = float (*)(unsigned task);
void SetTaskProgressReader(TaskProgressReader reader);

// Looks key up in the pack at packPath in the language of languageIndex (the
// launcher settings' language for the updater's environment) and starts the
// window; the key itself is the text when the pack or the key is missing.
// A window still open is closed first: one window at most.
void ShowProgressWindow(unsigned languageIndex, const char* key, const std::string& packPath = "loc.dch");
// Returns once the task is done; the bar then shows 100.
void PumpTaskProgress(unsigned task);
// Returns once the window has gone; nothing when none is shown.
void CloseProgressWindow();

// What the window shows now, as its thread last drew it.
struct ProgressWindowState {
  bool shown = false;
  std::string title;
  std::string text;
  int position = 0;
  int x = 0, y = 0, width = 0, height = 0;
  // The work area of the window's screen.
  int areaX = 0, areaY = 0, areaWidth = 0, areaHeight = 0;
};
ProgressWindowState GetProgressWindowState();
