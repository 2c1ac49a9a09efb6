// Settings, the session and account, the staged-download clean-up and the
// data utilities of the product manager.

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/ProductManagerImpl.h"
#include "catalogue/PublishedText.h"
#include "core/Caught.h"
#include "core/FolderText.h"
#include "core/TextCopy.h"
#include "core/Wipe.h"
#include "files/ContentHash.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

constexpr size_t kConfigurationFolderSize = 780;

// Each getter has a text of its own, so publishing one value leaves the text of the others alone.
// The function-local static is built on first use, which the language guarantees happens once even
// with several threads.
PublishedText& AdminUrlText() {
  static PublishedText text;
  return text;
}
PublishedText& RvsUrlText() {
  static PublishedText text;
  return text;
}
PublishedText& SessionIdText() {
  static PublishedText text;
  return text;
}
PublishedText& LumoKeyText() {
  static PublishedText text;
  return text;
}

// SHA-256 over the parts, as 64 upper-case hexadecimal digits and a NUL.
bool HashParts(const unsigned char* data, unsigned size, const std::string& tail, char* out, unsigned outSize) {
  // The output must hold the 64 digits and the NUL, so 64 bytes are refused and 65 accepted. An
  // empty input is refused as well, not hashed.
  if (data == nullptr || out == nullptr || size == 0 || outSize < kSHA256HexSize) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  unsigned char digest[kSHA256DigestSize];
  unsigned length = 0;
  // The chain stops at the first step that does not return 1, and the context is freed afterwards
  // on either outcome. An empty tail is skipped, leaving a plain hash of the data.
  const bool hashed = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, data, size) == 1 &&
                      (tail.empty() || EVP_DigestUpdate(context, tail.data(), tail.size()) == 1) &&
                      EVP_DigestFinal_ex(context, digest, &length) == 1 && length == sizeof(digest);
  EVP_MD_CTX_free(context);
  return hashed && SHA256DigestToHex(digest, out, outSize);
}

}  // namespace

// ---- settings ----

void ProductManager::SetProductConfigDirPath(const char* folder) try {
  if (sInstance == nullptr || folder == nullptr) return;
  const std::string normalised = NormalizedDirectoryPath(folder);
  // The closing slash and the NUL both count: 778 letters become 780 bytes and fit, 779 become 781
  // and are refused.
  if (normalised.size() + 1 > kConfigurationFolderSize) {
    // A cut folder would name another place; the old one stays.
    Logger::Log("Set Product Config Dir Path", "The folder does not fit in 780 bytes; the configuration folder is kept",
                Logger::Warning);
    return;
  }
  mImpl->SetConfigurationFolder(normalised);
} catch (...) {
  Logger::Log("Set Product Config Dir Path", "The configuration folder could not be set", Logger::Warning);
}

void ProductManager::SetIntermediateProductDir(const char* folder) try {
  if (sInstance == nullptr || folder == nullptr) return;
  // The normalised form ends in a slash, and DeleteDownloadedBranchFiles depends on it when it
  // appends a depot number directly. An empty path stays empty and turns that clean-up off.
  mImpl->Intermediate().Set(NormalizedDirectoryPath(folder).c_str());
} catch (...) {
  Logger::Log("Set Intermediate Product Dir", "The staging folder could not be set", Logger::Warning);
}

void ProductManager::SetRequestedBandwidth(uint64_t bytesPerSecond) {
  if (sInstance == nullptr) return;
  if (RequestManager* requests = GetRequestManager()) requests->SetRequestedBandwidthLimit(bytesPerSecond);
}

void ProductManager::AllowInsecureConnections(bool allow) {
  if (sInstance != nullptr) SetPinningEnabled(allow);
}

void ProductManager::SetTCSUrl(const char* url) try {
  if (sInstance != nullptr) SetTCSServerUrl(url);
} catch (...) {
  LogCaught("Set TCS Url");
}

bool ProductManager::EnableBranchDownload(uint64_t branch, bool enabled) try {
  if (sInstance == nullptr) return false;
  // An unknown branch returns here, before anything is saved. A false from the save below is
  // different: the switch has been made in memory but is not on disk.
  if (!mImpl->EnableBranchDownload(branch, enabled)) return false;
  return mImpl->SaveConfigInfo(kNoTask) == EProductErrorCode_Success;
} catch (...) {
  LogCaught("Enable Branch Download");
  return false;
}

void ProductManager::SetEntitlementIDsForMappingFilter(const uint64_t* ids, unsigned count) try {
  if (sInstance != nullptr) mImpl->Entitlements().SetMappingFilterIds(ids, count);
} catch (...) {
  LogCaught("Set Entitlement IDs For Mapping Filter");
}

const char* ProductManager::GetAdminServerUrl() try {
  // The qualifier is needed: without it the name would resolve to this member, which would call
  // itself. No instance is asked for, so the address can be read before the library starts.
  return AdminUrlText().Publish(Rovanel::GetAdminServerUrl());
} catch (...) {
  LogCaught("Get Admin Server Url");
  return "";
}

const char* ProductManager::GetRVSUrl() try {
  return RvsUrlText().Publish(GetRVSServerUrl());
} catch (...) {
  LogCaught("Get RVS Url");
  return "";
}

// ---- session and account ----

void ProductManager::LogoutCurrentUser() try {
  if (sInstance == nullptr) return;
  // Entitlements are saved and cleared even when nobody is signed in; the tasks are aborted only
  // if there was a user. The user goes first, so work still running during the abort already finds
  // the session without one.
  mImpl->Entitlements().SaveAndClear();
  UserSession* session = UserSession::GetInstance();
  if (session == nullptr || !session->HasUserId()) return;
  UserSession::ClearCurrentUser();
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->AbortAllTasks();
} catch (...) {
  Logger::Log("Logout Current User", "The sign-out did not complete", Logger::Warning);
}

void ProductManager::GetCurrentUser(UserAccount& account) {
  if (sInstance == nullptr) return;
  UserSession* session = UserSession::GetInstance();
  // Without a session the caller's account is overwritten with a blank one; without a started
  // library it is left as it was.
  account = session != nullptr ? session->Account() : UserAccount();
}

const char* ProductManager::GetCurrentUserAccessToken() try {
  if (sInstance == nullptr) return nullptr;
  UserSession* session = UserSession::GetInstance();
  // Taken under the session's lock into this thread's own text, so that a
  // sign-out or sign-in on another thread cannot change it while it is read.
  thread_local std::string snapshot;
  // Wiped before the session is asked, so even a call that ends in null erases the token this
  // thread read earlier. A returned pointer is therefore good only until the same thread calls
  // again.
  WipeText(snapshot);
  return session != nullptr && session->AppendSessionToken(snapshot) ? snapshot.c_str() : nullptr;
} catch (...) {
  LogCaught("Get Current User Access Token");
  return nullptr;
}

const char* ProductManager::GetRVNLumoKey() try {
  if (sInstance == nullptr) return nullptr;
  return LumoKeyText().Publish(Rovanel::GetRVNLumoKey());
} catch (...) {
  LogCaught("Get RVN Lumo Key");
  return "";
}

const char* ProductManager::GetCurrentSessionID() try {
  if (sInstance == nullptr) return nullptr;
  // Creates an identifier only if none is set, so one set by the caller is kept and repeated calls
  // agree.
  EnsureSessionId();
  return SessionIdText().Publish(GetSessionId());
} catch (...) {
  LogCaught("Get Current Session ID");
  return "";
}

bool ProductManager::LoadUserEntitlements(const char* userId) try {
  if (sInstance == nullptr || userId == nullptr) return false;
  return mImpl->Entitlements().LoadUser(mImpl->ConfigurationFolder(), userId);
} catch (...) {
  LogCaught("Load User Entitlements");
  return false;
}

void ProductManager::DeleteDownloadedBranchFiles(uint64_t branch) try {
  if (sInstance == nullptr) return;
  const std::string intermediate = mImpl->Intermediate().Get();
  // Without a staging folder the depot folders would be taken relative to
  // the working folder: nothing there is the library's to delete.
  if (intermediate.empty()) return;
  const Branch* record = mImpl->GetBranch(branch);
  if (record == nullptr) return;
  const uint64_t buildId = record->Build();
  if (buildId == 0) return;
  {
    ScopedReadLock builds(BuildsLock);
    const ServerBuild* build = mImpl->GetBuild(buildId);
    if (build == nullptr) return;
    for (uint64_t depot : build->depotIds) {
      // With a staging folder of D:/stage/ and depot 11 this is D:/stage/11/. Only depots the
      // build lists are visited, so folders of other builds stay.
      const std::string staging = intermediate + std::to_string(depot) + "/";
      PlatformDeleteDirectory(staging.c_str(), true);
      // The cached hashes below the folder go together with its files; kept, they would describe
      // files that are gone.
      DeleteFileSha(depot, staging.c_str());
    }
  }
  // Done once for all depots and after the inner scope has released BuildsLock, so the save does
  // not hold up writers of the build map.
  SaveFileHashConfigInfo(kNoTask);
} catch (...) {
  Logger::Log("Delete Downloaded Branch Files", "The staged files could not all be deleted", Logger::Warning);
}

// ---- data utilities ----

bool ProductManager::HashData(const unsigned char* data, unsigned size, char* out, unsigned outSize) try {
  return HashParts(data, size, std::string(), out, outSize);
} catch (...) {
  LogCaught("Hash Data");
  return false;
}

bool ProductManager::HashDataWithFingerprint(const unsigned char* data, unsigned size, char* out,
                                             unsigned outSize) try {
  // The fingerprint follows the data in the digest, so the result equals HashData over the two
  // joined.
  return HashParts(data, size, GetFingerprint(), out, outSize);
} catch (...) {
  LogCaught("Hash Data With Fingerprint");
  return false;
}

}  // namespace Rovanel
