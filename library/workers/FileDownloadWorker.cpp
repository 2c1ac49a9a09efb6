/*
 * Downloads a single URL, either into a file in a target folder or into the reply kept on the
 * task. Run calls DownloadFile once per pass: the first pass validates the input and queues the
 * request through Start, later passes poll it, and Finish delivers the body once the request has
 * ended. The parameters must be set before the first pass, since the task handle ties together the
 * request, the progress and the error records. OnTaskEnd clears away the partial file when the
 * outcome is not success.
 */
#include "workers/FileDownloadWorker.h"

#include <algorithm>
#include <cctype>

#include "Platform.h"
#include "RVNFile.h"
#include "files/RVNFileInternal.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/TaskSubmission.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string FileDownloadWorker::FileNameOfUrl(const std::string& url) {
  // The query and fragment go before the last slash is sought, as they may hold slashes:
  // "/files/a.bin#frag/ment" gives "a.bin", not "ment".
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

void FileDownloadWorker::SetDownloadFileParams(const char* url) {
  mUrl = url != nullptr ? url : "";
  branch.store(0);
}

void FileDownloadWorker::SetCommonParams(const char* folder, uint64_t productId, TaskHandle taskHandle) {
  mFolder = NormalizedDirectoryPath(folder);
  product.store(productId);
  mHandle = taskHandle;
  mOptions.task = taskHandle;
}

// Records the error on the task and hands back the code to return, so callers can write "return
// Fail(...)". An empty info is passed on as null.
EProductErrorCode FileDownloadWorker::Fail(EProductErrorCode code, unsigned line, const std::string& info,
                                           unsigned detail) {
  return SetTaskErrorInfo(mHandle, code, detail, SourceFile_DownloadWorker, line,
                          info.empty() ? nullptr : info.c_str());
}

bool FileDownloadWorker::Run() {
  if (Kind() != ERVNTaskType_DownloadFile) return false;
  SetStatus(DownloadFile());
  return true;
}

// Without a request manager there is nothing to wait for, so the stage counts as complete.
bool FileDownloadWorker::IsStageComplete() {
  RequestManager* requests = GetRequestManager();
  return requests == nullptr || !requests->HasRequest(mHandle);
}

void FileDownloadWorker::OnTaskEnd(EProductErrorCode status) {
  // mPartial is still empty when there is no target folder or when Start refused the input before
  // naming the file.
  if (status == EProductErrorCode_Success || mPartial.empty()) return;
  // The transfer lets go of the partial file before it goes.
  if (RequestManager* requests = GetRequestManager()) requests->RemoveTaskRequests(mHandle);
  if (PlatformPathExists(mPartial.c_str())) PlatformDeleteFile(mPartial.c_str());
}

void FileDownloadWorker::ResetProgress() {
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->SetProgressBytes(mHandle, 0);
}

EProductErrorCode FileDownloadWorker::Start(RequestManager& requests) {
  if (mUrl.empty()) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  // This comes before the scheme check and the name lookup, which both expect forward slashes.
  std::replace(mUrl.begin(), mUrl.end(), '\\', '/');
  // Nothing but the web: no file:, ftp: or other scheme that libcurl knows.
  if (!StartsWithNoCase(mUrl, "http://") && !StartsWithNoCase(mUrl, "https://"))
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__,
                "Only http and https URLs are downloaded: " + UrlForLog(mUrl.c_str()));
  if (!mFolder.empty()) {
    // The name comes from outside: one plain part inside the target folder.
    const std::string name = FileNameOfUrl(mUrl);
    // The name is checked before a request exists, so a refused one causes no network traffic.
    if (RVNFile::JoinCheckedPath(mFolder, name, mTarget) != 0)
      return Fail(EProductErrorCode_FileAccessError, __LINE__, "Cannot open file " + mFolder + name);
    const int created = RVNFile::CreateDirectories(mFolder.c_str());
    // An error from creating the folder counts only if the folder is still absent afterwards.
    if (created != 0 && !PlatformPathExists(mFolder.c_str()))
      return Fail(EProductErrorCode_FileAccessError, __LINE__, "Cannot open file " + mTarget,
                  static_cast<unsigned>(created));
    mPartial = mTarget + ".tmp";
    // A resumed transfer continues the file: never one left by someone else.
    if (PlatformPathExists(mPartial.c_str())) PlatformDeleteFile(mPartial.c_str());
  }
  HTTPRequest* request = requests.AddRequest();
  if (request == nullptr) return Fail(EProductErrorCode_OutOfMemory, __LINE__);
  request->relativePath.clear();
  request->owner = mHandle;
  request->replyBound = kHeldFileReplyBound;
  // Empty without a target folder; the body is then held in the request's reply, where Finish
  // reads it.
  request->replyFilePath = mPartial;
  // The whole URL is the server address. A host of the caller's choosing gets
  // none of the library's headers: no pins, account, session or fingerprint.
  mOptions = POSTAndGETRequestCommonParams(mHandle);
  mOptions.serverBaseUrl = mUrl;
  mOptions.resume = true;
  mOptions.averageSpeed = true;
  // Later passes skip Start, which would otherwise queue a second request and delete the partial
  // file being written.
  mStarted = true;
  return requests.StartFileDownload(mOptions, &timer);
}

EProductErrorCode FileDownloadWorker::Finish(RequestManager& requests, HTTPRequest& request) {
  EProductErrorCode result = EProductErrorCode_Success;
  if (mFolder.empty()) {
    const std::vector<char>& reply = request.reply;
    if (RVNTaskManager* tasks = RVNTaskManager::GetInstance())
      tasks->SetHTTPResponse(mHandle, reply.data(), static_cast<unsigned>(reply.size()), nullptr, 0);
  } else {
    // The body file is closed once its transfer has ended; the complete copy
    // replaces whatever held the name before.
    const int moved = RVNFile::ReplaceFile(mPartial.c_str(), mTarget.c_str());
    if (moved != 0)
      result = Fail(EProductErrorCode_FileAccessError, __LINE__, "Cannot write file " + mTarget,
                    static_cast<unsigned>(moved));
  }
  // The request goes last: the reply handed to the task above belongs to it, and it must not be
  // touched after this.
  requests.RemoveTaskRequests(mHandle);
  mFinished = true;
  return result;
}

EProductErrorCode FileDownloadWorker::DownloadFile() {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  // Finish has removed the request by now, so without this test another pass would end in the
  // CacheError below.
  if (mFinished) return EProductErrorCode_Success;
  if (!mStarted) {
    const EProductErrorCode started = Start(*requests);
    // Success and Pending both mean the transfer is under way, so the same pass goes on to poll
    // it.
    if (started != EProductErrorCode_Success && started != EProductErrorCode_Pending) {
      ResetProgress();
      return started;
    }
  }
  const EProductErrorCode polled = requests->PollGetRequest(mOptions);
  if (polled != EProductErrorCode_Success && polled != EProductErrorCode_Pending) {
    ResetProgress();
    return polled;
  }
  HTTPRequest* request = requests->GetRequest(mHandle);
  if (request == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  // A good poll does not mean the body is complete; only the request's own state tells that.
  if (request->state != RequestState_Ended) return EProductErrorCode_Pending;
  if (request->result != EProductErrorCode_Success) {
    ResetProgress();
    return request->result;
  }
  return Finish(*requests, *request);
}

}  // namespace Rovanel
