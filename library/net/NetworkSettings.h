#pragma once
// The process-wide settings of the REST client: server addresses, public-key
// pins, the session identifier, the device fingerprint and the version texts.
// Written at start and by a few setters, read by every request; one lock guards
// them all, and readers get copies.

#include <string>

namespace Rovanel {

struct ServerUrls {
  std::string admin;      // the services root + "rvn-user/"
  std::string rvs;        // the services root
  std::string buildInfo;  // the build-information root
  std::string tcs;        // the content service; empty unless configured
};

ServerUrls GetServerUrls();
std::string GetAdminServerUrl();
std::string GetRVSServerUrl();
std::string GetBuildInfoServerUrl();
std::string GetTCSServerUrl();
void SetAdminServerUrl(const std::string& url);
void SetRVSServerUrl(const std::string& url);
void SetBuildInfoServerUrl(const std::string& url);
// Null does nothing; a text without "http://" or "https://" gets "http://",
// and a "/" is appended when missing.
void SetTCSServerUrl(const char* url);

// The built-in defaults of the implementation. The roots and the pins may be
// replaced by the environment (QUORIN_SERVICES_ROOT, QUORIN_BUILDINFO_ROOT,
// QUORIN_PUBLIC_KEY_PINS), so that a local platform can stand in.
std::string DefaultServicesRoot();
std::string DefaultBuildInfoRoot();
std::string DefaultPublicKeyPins();
// Sets the admin, RVS and build-info URLs and the pins to their defaults.
void ResetServerDefaults();

// The pins in libcurl's form ("sha256//<base64>;..."), and the switch that
// turns pinning off for every request.
std::string GetPublicKeyPins();
void SetPublicKeyPins(const std::string& pins);
bool IsPinningEnabled();
void SetPinningEnabled(bool enabled);

// An extra trusted CA file for the TLS context (QUORIN_CA_FILE by default).
std::string GetExtraCAFile();
void SetExtraCAFile(const std::string& path);

std::string GetSessionId();
void SetSessionId(const std::string& id);
// Replaces the current session identifier with a new random GUID text.
void GenerateSessionID();
// A text becomes the session identifier; null keeps the current one.
void SetCurrentSessionID(const char* id);
// Makes a new identifier when the current one is empty.
void EnsureSessionId();

std::string GetFingerprint();
void SetFingerprint(const std::string& fingerprint);
std::string GetRVNLumoKey();
void SetRVNLumoKey(const char* key);
std::string GetLibraryVersionText();
void SetLibraryVersionText(const std::string& text);

// The folder of the running program; filled once when still empty.
std::string GetProgramFolder();
void EnsureProgramFolder();
void SetProgramFolder(const std::string& folder);

// Applies the text of an "RVNCfg.cfg" file to the settings, as the client
// named clientName reads it.
void ApplyConfigurationText(const std::string& text, const char* clientName);
// Reads "RVNCfg.cfg" from the program folder; a missing, empty or unreadable
// file leaves the settings as they are.
void ReadConfigurationFile(const char* clientName);

}  // namespace Rovanel
