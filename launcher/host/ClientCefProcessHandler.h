#pragma once
// The browser host's application object in the launcher: the settings the
// host starts with (the 128 bridge functions, installed only in the main
// frame of the launcher's own page, and the browser's switches), and the one
// windowless browser it creates when the host is ready. The page's half of
// the bridge (numbering calls, keeping callbacks, converting values) is the
// host's own: its script in the page, or the fake's scripted page.

#include <memory>
#include <string>
#include <vector>

#include "browser/BrowserHost.h"

class ClientCefProcessHandler final : public compat::browser::HostHandler {
 public:
  // The launcher's page.
  static constexpr char kPageUrl[] = "file:///index.html";

  ClientCefProcessHandler(compat::browser::BrowserHost& host, bool softwareRendering);

  // Switches of the browser process, in order; a sub-process (one with a
  // process type) gets none.
  static std::vector<std::string> CommandLineSwitches(const std::string& processType, bool softwareRendering);
  // What the host starts with: the bridge functions of the page's origin and
  // the switches above, over the caller's other settings.
  compat::browser::HostSettings MakeHostSettings(compat::browser::HostSettings base) const;
  static compat::browser::BrowserSettings MakeBrowserSettings();

  // The host is ready: creates the browser with the ClientHandler instance as
  // its client. Nothing happens without an instance.
  void OnContextInitialized() override;
  bool BrowserRequested() const { return requested_; }

 private:
  compat::browser::BrowserHost& host_;
  const bool softwareRendering_;
  bool requested_ = false;
};
