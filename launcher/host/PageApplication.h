#pragma once
// What the page calls reach above the page host: the application object
// (windows, tray, quitting, its worker threads and folder dialog), the
// settings holder, localisation, the resource packs and the session thread's
// legal-document list. The launcher's application fills one in and keeps it
// for the run; the host never links the application. Every member may be left
// empty: a call then answers as it does when that member is missing (nothing
// posted, no survey, an empty list).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/RecordConverters.h"

class DiagnosticsReport;
class LauncherSettings;
class SystemInformation;

// The resource provider's cached-address list and pack look-ups
// (CefInternalResourceManager), as the page calls use them.
class PageResources {
 public:
  virtual ~PageResources() = default;
  // The provider's one normalisation of page addresses, so that what the
  // page registers matches what it later requests.
  virtual std::string NormaliseUrl(const std::string& url) const = 0;
  virtual void AddCachedUrls(const std::vector<std::string>& urls) = 0;
  virtual void DeleteCachedUrls(const std::vector<std::string>& urls) = 0;
  virtual std::vector<bool> AreUrlsCached(const std::vector<std::string>& urls) = 0;
  // A file found through the provider's file look-up ("ratings.json").
  virtual std::optional<std::vector<unsigned char>> GetFileData(const std::string& path) = 0;
  virtual bool HasRatingFile(const std::string& name) = 0;
};

// The adapter over the provider itself (any type with those members).
template <typename Manager>
class PageResourcesOf final : public PageResources {
 public:
  PageResourcesOf(std::shared_ptr<Manager> manager, std::string (*normalise)(const std::string&))
      : manager_(std::move(manager)), normalise_(normalise) {}
  std::string NormaliseUrl(const std::string& url) const override { return normalise_(url); }
  void AddCachedUrls(const std::vector<std::string>& urls) override { manager_->AddCachedUrls(urls); }
  void DeleteCachedUrls(const std::vector<std::string>& urls) override { manager_->DeleteCachedUrls(urls); }
  std::vector<bool> AreUrlsCached(const std::vector<std::string>& urls) override {
    return manager_->AreUrlsCached(urls);
  }
  std::optional<std::vector<unsigned char>> GetFileData(const std::string& path) override {
    return manager_->GetFileData(path);
  }
  bool HasRatingFile(const std::string& name) override { return manager_->HasRatingFile(name); }

 private:
  std::shared_ptr<Manager> manager_;
  std::string (*normalise_)(const std::string&);
};

// The seven languages of the launcher in localisation order, as the page
// names them: "English" and "en" for 0 to "Russian" and "ru" for 6; "" above.
const char* PageLanguageName(unsigned index);
const char* PageLanguageCode(unsigned index);

struct PageApplication {
  // ---- QtClientApplication (each posts or flags, but for the two that wait
  // for the Qt thread's answer: openUrl and browseFolder) ----
  // Sets the validate-launcher and restart flags, then quits the event loop.
  std::function<void()> verifyLauncher;
  // Quits the event loop without a flag.
  std::function<void()> quit;
  std::function<void()> postMinimize;         // event 1003
  std::function<void()> postMaximizeRestore;  // event 1004
  std::function<void()> postClose;            // event 1005
  std::function<void()> postChangeLanguage;   // event 1001
  std::function<void(int titleBarHeight, int buttonAreaWidth, int buttonAreaHeight)> setTitleArea;
  std::function<bool()> isMainWindowMinimized;
  std::function<bool()> isMainWindowActive;
  // QDesktopServices::openUrl of the address parsed in tolerant mode: true
  // only when the system's opener took it.
  std::function<bool(const std::string& url)> openUrl;
  // The system's folder dialog over the main window, with initialFolder
  // selected: 0 and the chosen folder, 32 when closed without a choice, 19
  // when the choice has no file-system path. Blocks until it closes.
  std::function<int(const std::string& initialFolder, std::string& chosen)> browseFolder;
  // Null while there is none.
  std::function<std::shared_ptr<SystemInformation>()> systemInformation;
  std::function<void(bool flag, const std::string& hardwareList)> startHardwareInfoThread;
  // Null while there is none.
  std::function<std::shared_ptr<DiagnosticsReport>()> diagnostics;
  std::function<void()> startDiagnosticsThread;
  std::function<void()> wakeProductUpdateThread;
  // The process's settings holder of the moment (null: none); the
  // application may replace it, so it is asked for at each call.
  std::function<LauncherSettings*()> settings;

  // ---- Localization ----
  // The current language's table as JSON text (empty: none).
  std::function<std::string()> allLocalizedStrings;
  std::function<void(unsigned index)> setLocalizationLanguage;

  // ---- the session thread's pending legal documents, in list order (copies) ----
  std::function<std::vector<LegalDocumentView>()> pendingLegalDocs;

  // ---- the resource provider ----
  std::shared_ptr<PageResources> resources;

  // ---- the products information ----
  // "gameinfo.dat" and "gameinfo.cch" in the launcher's working folder (the
  // program folder when empty), both under the game-information key.
  std::string workingFolder;
  std::string gameInfoKeyHex = "5e1a7c3f09d2b846e0c5a19f73b8d264";
  std::string gameInfoCounterStartHex = "c84f16e2a0b97d35f1e6c02a8d4b7391";
};
