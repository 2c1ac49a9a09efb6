/*
 * Builds the line that announces each submitted task and writes it to the log. The functions in
 * TaskAddedMessage only return text and keep no state; the submit operation hands the result to
 * LogTaskAdded. A download URL is shortened by UrlForLog first, while user names, endpoints and
 * folders go in as given.
 */
#include "tasks/TaskSubmission.h"

#include "Logger.h"
#include "core/LoggerInternal.h"

namespace Rovanel {
namespace {

// Turns null into empty text, so a missing name shortens the message instead of causing undefined
// behaviour.
std::string Text(const char* text) { return text != nullptr ? text : ""; }
std::string Number(uint64_t value) { return std::to_string(value); }

}  // namespace

void LogTaskAdded(const std::string& message) { LogUnfiltered(nullptr, message.c_str(), Logger::Info); }

// Works on plain text and does not check that the URL is well formed. For "user:pw@host/a?x=1" the
// cut leaves "user:pw@host/a", the slash is at 12 and the '@' at 7, and erasing 8 characters from
// 0 gives "host/a". Null gives empty text.
std::string UrlForLog(const char* url) {
  std::string text = Text(url);
  // Cuts at whichever mark comes first, and before the search for the host, so a '/' or '@' inside
  // the query cannot mislead the steps below.
  const size_t cut = text.find_first_of("?#");
  if (cut != std::string::npos) text.erase(cut);
  const size_t scheme = text.find("://");
  // Skips the three characters of "://"; without a scheme the host part starts at 0.
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t hostEnd = text.find('/', hostStart);
  // Searches backwards from the first slash after the host, so an '@' in the path is ignored and,
  // of several before it, the last one counts.
  const size_t at = text.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
  if (at != std::string::npos && at >= hostStart && (hostEnd == std::string::npos || at < hostEnd))
    text.erase(hostStart, at + 1 - hostStart);
  return text;
}

namespace TaskAddedMessage {

std::string AuthorizeUser(const char* userName) { return "Authorize User task added for user " + Text(userName); }

std::string AuthorizeUserWithToken() { return "Authorize User with Token task added"; }

std::string AuthorizeUserOnDevice(const char* userName) {
  return "Authorize User on Device task added for user " + Text(userName);
}

std::string RVSRequest(const char* endpoint) { return "Rvs Request task added for endpoint " + Text(endpoint); }

std::string RegisterError() { return "Register Error task added"; }

std::string GetProductInfo(uint64_t product) { return "Get Product Info task added for product " + Number(product); }

std::string RefreshEntitlements() { return "Refresh Entitlements task added"; }

// Both numbers have the same type, so swapped arguments would compile and only the log line would
// be wrong.
std::string GetBranchInfo(uint64_t branch, uint64_t product) {
  return "Get Branch Info task added for branch " + Number(branch) + " on product " + Number(product);
}

// The kind is printed as a signed number, not a name, while both ids are unsigned.
std::string BranchDownload(ERVNTaskType kind, uint64_t branch, uint64_t product) {
  return "Branch Download task of type" + std::to_string(static_cast<int32_t>(kind)) + " added for branch " +
         Number(branch) + " from product " + Number(product);
}

// The target comes first and the branch being left second, as in the wording of the message.
std::string SwitchBranchDownload(uint64_t targetBranch, uint64_t fromBranch, uint64_t product) {
  return "Switch Branch Download task added to switch to branch " + Number(targetBranch) + " from branch " +
         Number(fromBranch) + " for product " + Number(product);
}

std::string InstallBranch(uint64_t branch, uint64_t product) {
  return "Install Branch task added for branch " + Number(branch) + " on product " + Number(product);
}

std::string VerifyBranch(uint64_t branch, uint64_t product) {
  return "Verify Branch task added for branch " + Number(branch) + " on product " + Number(product);
}

std::string CheckLatest(uint64_t branch, uint64_t product) {
  return "Check Latest task added for branch " + Number(branch) + " on product " + Number(product);
}

// A null folder drops the second half of the sentence; an empty one keeps it.
std::string DownloadFile(const char* url, const char* targetFolder) {
  std::string message = "Download File task added for URL " + UrlForLog(url);
  if (targetFolder != nullptr) message += " and saving to " + std::string(targetFolder);
  return message;
}

std::string UninstallBranch(uint64_t branch, uint64_t product) {
  return "Uninstall Branch task added for branch " + Number(branch) + " for product " + Number(product);
}

std::string SwitchBranchInstall(uint64_t targetBranch, uint64_t product) {
  return "Switch Branch Install task added for branch " + Number(targetBranch) + " for product " + Number(product);
}

std::string GetClientInfo() { return "Get Client Info task added"; }

}  // namespace TaskAddedMessage
}  // namespace Rovanel
