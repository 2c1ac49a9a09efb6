#pragma once
// What the session thread, the game manager and the game operations share:
// the library, the offline flag, telemetry, the page's browser client, and
// the few application services they call (localised texts, tray messages).
// The application fills one and keeps it for the launcher's lifetime.

#include <functional>
#include <string>

#include "games/PageClient.h"
#include "games/TelemetrySink.h"

class LibraryApi;
class OfflineMode;

struct LauncherServices {
  LibraryApi* library = nullptr;
  OfflineMode* offline = nullptr;
  TelemetrySink telemetry;
  PageClientSlot page;
  // Localization::GetString: the text of a "rvn." key (the key when missing).
  std::function<std::string(const std::string& key)> localize;
  // QtClientApplication::ShowTrayMessage.
  std::function<void(const std::string& text)> showTrayMessage;
  // The environment label ("" for none) and the launcher's folder (ends in "/").
  std::string environmentLabel;
  std::string programFolder;

  std::string Localize(const std::string& key) const { return localize ? localize(key) : key; }
  void ShowTrayMessage(const std::string& text) const {
    if (showTrayMessage) showTrayMessage(text);
  }
};

// The process's services over the library as shipped (library, offline flag
// and program folder set; the application fills in the rest before the
// session thread starts). Defined beside the library's forwarding code.
LauncherServices& LauncherProcessServices();
