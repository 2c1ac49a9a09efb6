/*
 * Prepares the embedded browser's start and then requests its single window. MakeHostSettings
 * overlays the bridge names, the page's address and the switches on the caller's settings, before
 * the host runs. Once the host reports that it is ready, OnContextInitialized requests the browser
 * with the ClientHandler instance as its client, so that instance must exist by then.
 */
#include "host/ClientCefProcessHandler.h"

#include "games/ClientExtensionNames.h"
#include "host/ClientHandler.h"

using compat::browser::BrowserSettings;
using compat::browser::HostSettings;

ClientCefProcessHandler::ClientCefProcessHandler(compat::browser::BrowserHost& host, bool softwareRendering)
    : host_(host), softwareRendering_(softwareRendering) {}

std::vector<std::string> ClientCefProcessHandler::CommandLineSwitches(const std::string& processType,
                                                                      bool softwareRendering) {
  if (!processType.empty()) return {};
  std::vector<std::string> switches{"disable-extensions"};
  if (softwareRendering) {
    switches.emplace_back("disable-gpu");
    switches.emplace_back("disable-gpu-compositing");
  }
  switches.emplace_back("enable-begin-frame-scheduling");
  return switches;
}

HostSettings ClientCefProcessHandler::MakeHostSettings(HostSettings base) const {
  base.bridgeFunctions = ClientExtensionNameList();
  base.pageOrigin = compat::browser::OriginOf(kPageUrl);
  // Only the page's own document gets the bridge, not any file the frame might show.
  base.pageUrl = kPageUrl;
  base.softwareRendering = softwareRendering_;
  base.universalAccessFromFileUrls = true;
  base.disableWebGL = true;
  // The empty process type selects the browser process's list. Without software rendering only
  // disable-extensions is added; with it, the two GPU switches follow.
  for (std::string& name : CommandLineSwitches("", softwareRendering_)) {
    // This switch hands frame production to whoever issues begin-frames; the
    // DevTools host issues none and paces its screencast frames itself.
    if (name == "enable-begin-frame-scheduling") continue;
    base.switches.push_back(std::move(name));
  }
  return base;
}

BrowserSettings ClientCefProcessHandler::MakeBrowserSettings() {
  BrowserSettings settings;
  settings.windowlessFrameRate = 60;
  settings.defaultEncoding = "utf-8";
  return settings;
}

void ClientCefProcessHandler::OnContextInitialized() {
  std::shared_ptr<ClientHandler> client = ClientHandler::GetInstance();
  if (!client) return;
  // Records whether the host accepted the request; it stays false when there was no client.
  requested_ = host_.CreateBrowser(kPageUrl, MakeBrowserSettings(), client);
}
