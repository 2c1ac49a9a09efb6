/*
 * Keeps the library's network settings (server addresses, public key pins, extra CA file, session
 * identifier, fingerprint) in one process-wide record, where each read or write takes the same
 * lock and getters return copies. Values come from three places: built-in defaults that
 * environment variables can replace, the configuration file in the program's folder, and direct
 * setter calls. A later write replaces an earlier one, so ResetServerDefaults has to run before
 * ReadConfigurationFile if the file's addresses are to last. The program folder must also be set
 * before the file is read.
 */
#include "net/NetworkSettings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform.h"
#include "core/PlatformInternal.h"
#include "os/Uuid.h"

#ifndef QUORIN_SERVICES_ROOT
#define QUORIN_SERVICES_ROOT "https://services.quorin.net/"
#endif
#ifndef QUORIN_BUILDINFO_ROOT
#define QUORIN_BUILDINFO_ROOT "https://buildinfo.quorin.net/"
#endif
#ifndef QUORIN_PUBLIC_KEY_PINS
#define QUORIN_PUBLIC_KEY_PINS ""
#endif

namespace Rovanel {
namespace {

struct Settings {
  std::mutex mutex;
  ServerUrls urls;
  std::string pins;
  bool pinning = true;
  std::string extraCAFile;
  bool extraCAFileSet = false;
  std::string sessionId;
  std::string fingerprint;
  std::string lumoKey;
  std::string version;
  std::string programFolder;
};

// Created on first use and not deleted, so threads still running at process exit can go on reading
// settings.
Settings& State() {
  static Settings* settings = new Settings;
  return *settings;
}

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

template <typename T>
T Read(T Settings::*field) {
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The result is copied while the lock is held, so no caller keeps a reference into the shared
  // record.
  return s.*field;
}

template <typename T>
void Write(T Settings::*field, const T& value) {
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.*field = value;
}

std::string NormaliseTcsUrl(std::string url) {
  if (url.empty()) return url;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "http://" + url;
  if (url.back() != '/') url += '/';
  return url;
}

}  // namespace

ServerUrls GetServerUrls() { return Read(&Settings::urls); }
std::string GetAdminServerUrl() { return GetServerUrls().admin; }
std::string GetRVSServerUrl() { return GetServerUrls().rvs; }
std::string GetBuildInfoServerUrl() { return GetServerUrls().buildInfo; }
std::string GetTCSServerUrl() { return GetServerUrls().tcs; }

// Changes one address in place under the lock. Reading all the addresses, editing one and writing
// them all back could undo another thread's change.
void SetAdminServerUrl(const std::string& url) {
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.urls.admin = url;
}

void SetRVSServerUrl(const std::string& url) {
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.urls.rvs = url;
}

void SetBuildInfoServerUrl(const std::string& url) {
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.urls.buildInfo = url;
}

void SetTCSServerUrl(const char* url) {
  if (url == nullptr) return;
  std::string normalised = NormaliseTcsUrl(url);
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.urls.tcs = normalised;
}

std::string DefaultServicesRoot() { return FromEnvironment("QUORIN_SERVICES_ROOT", QUORIN_SERVICES_ROOT); }
std::string DefaultBuildInfoRoot() { return FromEnvironment("QUORIN_BUILDINFO_ROOT", QUORIN_BUILDINFO_ROOT); }
std::string DefaultPublicKeyPins() { return FromEnvironment("QUORIN_PUBLIC_KEY_PINS", QUORIN_PUBLIC_KEY_PINS); }

// The three values are fetched before the lock is taken and then stored together, so a reader sees
// either the old set or the new one. The TCS address is left alone.
void ResetServerDefaults() {
  std::string root = DefaultServicesRoot();
  std::string buildInfo = DefaultBuildInfoRoot();
  std::string pins = DefaultPublicKeyPins();
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Nothing is put between the two parts, so the root must end in "/".
  s.urls.admin = root + "rvn-user/";
  s.urls.rvs = root;
  s.urls.buildInfo = buildInfo;
  s.pins = pins;
}

std::string GetPublicKeyPins() { return Read(&Settings::pins); }
void SetPublicKeyPins(const std::string& pins) { Write(&Settings::pins, pins); }
bool IsPinningEnabled() { return Read(&Settings::pinning); }
void SetPinningEnabled(bool enabled) { Write(&Settings::pinning, enabled); }

std::string GetExtraCAFile() {
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Once a path has been set it wins over the environment variable, even if it is empty.
  return s.extraCAFileSet ? s.extraCAFile : FromEnvironment("QUORIN_CA_FILE", "");
}

void SetExtraCAFile(const std::string& path) {
  Settings& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.extraCAFile = path;
  s.extraCAFileSet = true;
}

std::string GetSessionId() { return Read(&Settings::sessionId); }
void SetSessionId(const std::string& id) { Write(&Settings::sessionId, id); }

void SetCurrentSessionID(const char* id) {
  if (id != nullptr) SetSessionId(id);
}

void EnsureSessionId() {
  if (GetSessionId().empty()) GenerateSessionID();
}

std::string GetFingerprint() { return Read(&Settings::fingerprint); }
void SetFingerprint(const std::string& fingerprint) { Write(&Settings::fingerprint, fingerprint); }
std::string GetRVNLumoKey() { return Read(&Settings::lumoKey); }
void SetRVNLumoKey(const char* key) { Write(&Settings::lumoKey, std::string(key != nullptr ? key : "")); }
std::string GetLibraryVersionText() { return Read(&Settings::version); }
void SetLibraryVersionText(const std::string& text) { Write(&Settings::version, text); }

std::string GetProgramFolder() { return Read(&Settings::programFolder); }
void SetProgramFolder(const std::string& folder) { Write(&Settings::programFolder, folder); }

void EnsureProgramFolder() {
  // A folder set earlier is kept, so SetProgramFolder can be called first to choose another one.
  if (!GetProgramFolder().empty()) return;
  char folder[781];
  PlatformGetExecutableDirectory(folder, sizeof(folder));
  SetProgramFolder(folder);
}

void ApplyConfigurationText(const std::string& text, const char* clientName) {
  std::string adminFromFile;
  size_t start = 0;
  // The last line counts even without a line end. Empty text passes through once as an empty line
  // that matches no key.
  for (bool last = false; !last;) {
    size_t end = text.find('\n', start);
    last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // A "\r\n" line end loses its "\r"; a "\r" anywhere else makes the line malformed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\r') != std::string::npos) continue;
    size_t colon = line.find(':');
    // The value is all that follows the first colon, so colons inside an address stay:
    // "RVSUrl:host:80/" gives "host:80/". Spaces are not trimmed.
    std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
    // Keys are found anywhere in the line, in this order; the first one counts.
    if (line.find("AdminServerUrl:") != std::string::npos)
      adminFromFile = value;
    else if (line.find("UserServerUrl:") != std::string::npos)
      SetAdminServerUrl(value);
    else if (line.find("BuildInfoUrl:") != std::string::npos)
      SetBuildInfoServerUrl(value);
    else if (line.find("RVSUrl:") != std::string::npos)
      SetRVSServerUrl(value);
    else if (line.find("TCSUrl:") != std::string::npos)
      SetTCSServerUrl(value.c_str());
  }
  std::string client = clientName != nullptr ? clientName : "";
  // Only these clients use the AdminServerUrl line. It is applied after the loop, so for them it
  // replaces a UserServerUrl value wherever the two lines stand in the file.
  if (client.find("Upload Tool") != std::string::npos || client == "RVN Unit Test" || client == "TCS File Diff")
    SetAdminServerUrl(adminFromFile);
}

void ReadConfigurationFile(const char* clientName) {
  // The name is joined on directly, so the program folder must end with its separator.
  std::string path = GetProgramFolder() + "RVNCfg.cfg";
  // A missing, unopenable or partly read file costs the caller this wait; an empty or oversized
  // one returns at once.
  auto absent = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  uint64_t size = 0;
  if (PlatformGetFileSize(path.c_str(), size) != 0) {
    absent();
    return;
  }
  if (size == 0) return;
  if (size > 16 * 1024 * 1024) return;  // no configuration is this large: not ours
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  FILE* file = nullptr;
  if (PlatformOpenFile(&file, path.c_str(), "rb") != 0 || file == nullptr) {
    absent();
    return;
  }
  size_t got = std::fread(buffer.data(), 1, static_cast<size_t>(size), file);
  std::fclose(file);
  // A short read drops the whole text, so half a configuration is not applied.
  if (got != size) {
    absent();
    return;
  }
  ApplyConfigurationText(std::string(buffer.data(), static_cast<size_t>(size)), clientName);
}

// Exported with the platform layer; the session identifier lives with the network settings.
void GenerateSessionID() {
  // Cleared first, so that if making the new identifier throws, the old one does not stay in use.
  SetSessionId("");
  SetSessionId(compat::NewGuidText());
}

}  // namespace Rovanel
