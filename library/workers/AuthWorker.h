#pragma once
// The worker of the three sign-in kinds: with a password (kind 1), with an
// access token (kind 20) and on a device with a one-time code (kind 22). Each
// runs in one stage through the process-wide user session; the device sign-in
// takes several passes while its code is being verified.

#include <string>

#include "ProductErrorCodes.h"
#include "tasks/RVNTask.h"

namespace Rovanel {

class AuthWorker : public RVNTask {
 public:
  AuthWorker() { Reset(); }
  ~AuthWorker() override { Reset(); }

  // Wipes the four texts; handle 0xFFFFFFFF.
  void Reset();
  // Null texts are empty.
  void SetCredentials(TaskHandle handle, const char* userName, const char* password, const char* deviceCode);
  void SetAccessToken(TaskHandle handle, const char* accessToken);

  bool Run() override;
  // The secrets are wiped as soon as the task ends, and so are the bodies of
  // the requests it leaves behind.
  void OnTaskEnd(EProductErrorCode status) override;

  EProductErrorCode AuthorizeUser();
  EProductErrorCode AuthorizeUserWithAccessToken();
  EProductErrorCode AuthorizeUserOnDevice();

 private:
  // The account's bandwidth limit, then the entitlement mappings and their save.
  EProductErrorCode AfterSignIn(EProductErrorCode result, uint64_t bandwidth);
  void WipeSecrets();

  std::string mUserName;
  std::string mPassword;
  std::string mDeviceCode;
  std::string mAccessToken;
  TaskHandle mHandle;
};

}  // namespace Rovanel
