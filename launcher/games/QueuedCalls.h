#pragma once
// The page calls that the session thread runs because they wait for the
// library or the network: the four sign-ins, sign-out, entitlement refresh,
// file download, e-mail verification, connection diagnostics, legal
// documents, sizes and library settings; and the country-code fetch of the
// thread's start-up. Each reads its arguments from the message ([1] on) and
// rewrites the message into its reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ProductErrorCodes.h"
#include "games/ExtensionRequest.h"
#include "games/RVNManager.h"

class QueuedCalls {
 public:
  struct Settings {
    // The launcher's language setting (0 to 6); null: the game manager's.
    std::function<unsigned()> languageIndex;
    // GameManager::GetProductUncompressedSize; null: the call is not served.
    std::function<uint64_t(uint64_t product)> productUncompressedSize;
    ClientInfoSettings clientInfo;
  };

  explicit QueuedCalls(RVNManager& manager, Settings settings = {});

  // The session thread's hooks of these calls, the country code and the
  // client information (the other hooks as given).
  static RVNManager::Hooks SessionHooks(Settings settings, RVNManager::Hooks hooks = {});

  // RVNManager::ExecuteRequest: false for a call not served here (no reply).
  bool Execute(ExtensionMessage& message);
  // RVNManager::RefreshCountryCode.
  Rovanel::EProductErrorCode RefreshCountryCode();

  // The sign-in variants of calls 0 to 3.
  enum class SignIn { Credentials, SavedToken, OneTimeCode, FromOffline };

  // "en", "fr", "it", "de", "es", "pl", "ru" by index; "" above 6.
  static std::string LanguageCode(unsigned index);
  // The value of an "X-Geo-Country" header (any case, surrounding blanks
  // trimmed) when it is two ASCII letters; "" otherwise or when absent.
  static std::string CountryFromHeaders(const std::string& headers);

 private:
  void AuthorizeUser(SignIn variant, ExtensionMessage& message);
  std::string Language() const;

  RVNManager& manager_;
  Settings settings_;
};
