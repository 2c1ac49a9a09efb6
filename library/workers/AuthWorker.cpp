/*
 * Runs a sign-in task: the setters store the credentials and the task handle, Run picks the method
 * for the task's kind, and that method signs in through UserSession. A success goes on to
 * AfterSignIn, which applies the bandwidth limit and then loads and saves the entitlements. The
 * outcome becomes the task's status, and OnTaskEnd wipes the secrets. The setters must therefore
 * run before the first step.
 */
#include "workers/AuthWorker.h"

#include <cstdint>

#include "Logger.h"
#include "ProductManager.h"
#include "net/RequestManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/UserSession.h"
#include "workers/Secrets.h"

namespace Rovanel {
namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;

// Building a std::string from a null pointer is undefined, so null becomes empty text here.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

EProductErrorCode NoSession(TaskHandle task) {
  return SetTaskErrorInfo(task, EProductErrorCode_GenericFailure, 0, SourceFile_UserSession, __LINE__,
                          "The library has no user session");
}

}  // namespace

// The user name is left out; only Reset wipes it.
void AuthWorker::WipeSecrets() {
  WipeText(mPassword);
  WipeText(mDeviceCode);
  WipeText(mAccessToken);
}

void AuthWorker::Reset() {
  WipeText(mUserName);
  WipeSecrets();
  mHandle = kNoTask;
}

void AuthWorker::SetCredentials(TaskHandle handle, const char* userName, const char* password,
                                const char* deviceCode) {
  mUserName = Text(userName);
  mPassword = Text(password);
  mDeviceCode = Text(deviceCode);
  mHandle = handle;
}

void AuthWorker::SetAccessToken(TaskHandle handle, const char* accessToken) {
  mAccessToken = Text(accessToken);
  mHandle = handle;
}

bool AuthWorker::Run() {
  switch (Kind()) {
    case ERVNTaskType_AuthorizeUser: SetStatus(AuthorizeUser()); return true;
    case ERVNTaskType_AuthorizeUserWithAccessToken: SetStatus(AuthorizeUserWithAccessToken()); return true;
    case ERVNTaskType_AuthorizeUserOnDevice: SetStatus(AuthorizeUserOnDevice()); return true;
    // Any other kind is refused with the status left untouched.
    default: return false;
  }
}

void AuthWorker::OnTaskEnd(EProductErrorCode) {
  // Needs mHandle to find the task's requests, so it must come before any Reset, which sets the
  // handle to kNoTask.
  if (RequestManager* requests = GetRequestManager()) WipeTaskRequests(*requests, mHandle);
  WipeSecrets();
}

EProductErrorCode AuthWorker::AfterSignIn(EProductErrorCode result, uint64_t bandwidth) {
  // Any result but success passes straight through, so a failed sign-in changes no limit and loads
  // no entitlements.
  if (result != EProductErrorCode_Success) return result;
  if (RequestManager* requests = GetRequestManager())
    requests->SetAccountBandwidthLimit(bandwidth != 0 ? bandwidth : kNoLimit);
  ProductManager* manager = ProductManager::sInstance;
  if (manager == nullptr) return EProductErrorCode_InvalidTaskType;
  result = manager->InternalGetEntitlementMappings(mHandle);
  // Mappings are saved only after they were fetched without error; otherwise the fetch's own error
  // is returned.
  if (result == EProductErrorCode_Success) result = manager->SaveEntitlementInfo(mHandle);
  return result;
}

EProductErrorCode AuthWorker::AuthorizeUser() {
  Logger::Log(("Authorize User: " + mUserName).c_str(), Logger::Info);
  // Stays unlimited if the sign-in writes no limit.
  uint64_t bandwidth = kNoLimit;
  UserSession* session = UserSession::GetInstance();
  EProductErrorCode result = session != nullptr
                                 ? session->Login(mUserName.c_str(), mPassword.c_str(), bandwidth, mHandle)
                                 : NoSession(mHandle);
  // Translated before AfterSignIn, so a generic failure from the entitlement steps keeps its own
  // code.
  if (result == EProductErrorCode_GenericFailure) result = EProductErrorCode_AuthorizationError;
  return AfterSignIn(result, bandwidth);
}

EProductErrorCode AuthWorker::AuthorizeUserWithAccessToken() {
  Logger::Log("Authorize User with token", Logger::Info);
  uint64_t bandwidth = kNoLimit;
  UserSession* session = UserSession::GetInstance();
  EProductErrorCode result =
      session != nullptr ? session->LoginWithToken(mAccessToken.c_str(), bandwidth, mHandle) : NoSession(mHandle);
  if (result == EProductErrorCode_GenericFailure) result = EProductErrorCode_AuthorizationError;
  return AfterSignIn(result, bandwidth);
}

// While the code is still being verified the result is not success, so AfterSignIn does nothing
// yet. Later passes need the same texts again, which is why they are wiped at the task's end and
// not here.
EProductErrorCode AuthWorker::AuthorizeUserOnDevice() {
  Logger::Log(("Authorize User on Device: " + mUserName).c_str(), Logger::Info);
  uint64_t bandwidth = kNoLimit;
  UserSession* session = UserSession::GetInstance();
  // Unlike the other two kinds, a 19 stays 19.
  const EProductErrorCode result =
      session != nullptr
          ? session->LoginOnDevice(mUserName.c_str(), mPassword.c_str(), mDeviceCode.c_str(), bandwidth, mHandle)
          : NoSession(mHandle);
  return AfterSignIn(result, bandwidth);
}

}  // namespace Rovanel
