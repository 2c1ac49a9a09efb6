#pragma once
// The single-file download: one GET of a URL, whose body is either kept in
// the task for ProductManager::GetHTTPResponse or written as a file into a
// target folder. One stage; it runs on the scheduler thread and pumps its
// transfer one step per pass. Failures are recorded on the task under the
// download worker's source number (7).
//
// The URL comes from the caller: only http and https are fetched (a redirect
// must keep scheme, host and port, as every request of the library), and the
// file name is its last path segment without query or fragment, refused when
// empty, "." or "..". The body streams into name + ".tmp" beside the target
// and is moved into place once complete, so a failed or aborted transfer
// leaves no half file under the real name.

#include <cstdint>
#include <string>

#include "ProductErrorCodes.h"
#include "net/RequestManager.h"
#include "tasks/RVNTask.h"

namespace Rovanel {

// The most body bytes held in memory for a download without a target folder.
constexpr uint64_t kHeldFileReplyBound = 64ull << 20;

class FileDownloadWorker : public RVNTask {
 public:
  FileDownloadWorker() = default;
  ~FileDownloadWorker() override = default;

  // The URL is stored; the branch is cleared.
  void SetDownloadFileParams(const char* url);
  // The target folder (normalised when not empty), the product and the
  // task's handle.
  void SetCommonParams(const char* folder, uint64_t productId, TaskHandle taskHandle);

  bool Run() override;
  // The task has no request left.
  bool IsStageComplete() override;
  // A failed or aborted download deletes its partial file.
  void OnTaskEnd(EProductErrorCode status) override;

  // The task's one stage.
  EProductErrorCode DownloadFile();

  // The URL's last path segment without query or fragment ("" when none).
  static std::string FileNameOfUrl(const std::string& url);

 private:
  EProductErrorCode Fail(EProductErrorCode code, unsigned line, const std::string& info = "", unsigned detail = 0);
  EProductErrorCode Start(RequestManager& requests);
  EProductErrorCode Finish(RequestManager& requests, HTTPRequest& request);
  void ResetProgress();

  TaskHandle mHandle = kNoTask;
  std::string mUrl;
  std::string mFolder;   // '/'-separated, ends with '/'; empty: keep the reply
  std::string mTarget;   // the file written
  std::string mPartial;  // where the body arrives
  bool mStarted = false;
  bool mFinished = false;
  POSTAndGETRequestCommonParams mOptions;
};

}  // namespace Rovanel
