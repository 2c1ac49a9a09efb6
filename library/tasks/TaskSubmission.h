#pragma once
// The "task added" lines of the submit operations. Each submit operation runs
// RVNTaskManager::PrepareTask (or PrepareBranchTask), its worker's set-up, then
// LogTaskAdded with its message. Numbers are unsigned decimal except the
// branch download's kind. Passwords, device codes and tokens never appear.

#include <cstdint>
#include <string>

#include "ProductErrorCodes.h"

namespace Rovanel {

// One Info line with the message only, past the level filter.
void LogTaskAdded(const std::string& message);

// A URL fit for the log: without its query and fragment (they may carry a
// signature) and without user information.
std::string UrlForLog(const char* url);

namespace TaskAddedMessage {

std::string AuthorizeUser(const char* userName);
std::string AuthorizeUserWithToken();
std::string AuthorizeUserOnDevice(const char* userName);
std::string RVSRequest(const char* endpoint);
std::string RegisterError();
std::string GetProductInfo(uint64_t product);
std::string RefreshEntitlements();
std::string GetBranchInfo(uint64_t branch, uint64_t product);
std::string BranchDownload(ERVNTaskType kind, uint64_t branch, uint64_t product);
std::string SwitchBranchDownload(uint64_t targetBranch, uint64_t fromBranch, uint64_t product);
std::string InstallBranch(uint64_t branch, uint64_t product);
std::string VerifyBranch(uint64_t branch, uint64_t product);
std::string CheckLatest(uint64_t branch, uint64_t product);
std::string DownloadFile(const char* url, const char* targetFolder);
std::string UninstallBranch(uint64_t branch, uint64_t product);
std::string SwitchBranchInstall(uint64_t targetBranch, uint64_t product);
std::string GetClientInfo();

}  // namespace TaskAddedMessage
}  // namespace Rovanel
