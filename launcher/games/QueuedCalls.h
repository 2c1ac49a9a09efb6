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
#include "games/ClientExtensionNames.h"
#include "games/ExtensionRequest.h"
#include "games/PageArguments.h"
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
  // The call's number is found in the one call table and its server below
  // answers it, reading its arguments as the browser's thread reads them.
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
  // One server for each call the session thread answers: the queued ones and
  // those the browser's thread may leave to it, named after the call. Each
  // reads its arguments before it writes the reply over them; false: not
  // served here.
#define QUORIN_QUEUED_SERVER_Sync(name)
#define QUORIN_QUEUED_SERVER_Queued(name) bool Serve##name(ExtensionMessage& message, const PageArguments& arguments);
#define QUORIN_QUEUED_SERVER_Runtime(name) QUORIN_QUEUED_SERVER_Queued(name)
#define QUORIN_CLIENT_EXTENSION(number, name, served, family) QUORIN_QUEUED_SERVER_##served(name)
#include "ClientExtensionList.inc"
#undef QUORIN_CLIENT_EXTENSION
#undef QUORIN_QUEUED_SERVER_Runtime
#undef QUORIN_QUEUED_SERVER_Queued
#undef QUORIN_QUEUED_SERVER_Sync

  void AuthorizeUser(SignIn variant, ExtensionMessage& message, const PageArguments& arguments);
  // Starts a task with a TaskWaitContext of that event's name and waits for it.
  Rovanel::EProductErrorCode WaitFor(const char* event,
                                     const std::function<Rovanel::EProductErrorCode(Rovanel::TaskHandle&,
                                                                                    struct TaskWaitContext&)>& start);
  std::string Language() const;

  RVNManager& manager_;
  Settings settings_;
};
