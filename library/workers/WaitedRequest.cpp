/*
 * Sends a task's request and keeps the calling thread until it has an outcome. AddTaskRequest puts
 * the request on the manager's list, then SendAndWait launches it by its route and polls the same
 * list. The limit sits in one atomic shared by all callers and is read once per send, so a change
 * takes effect from the next send on.
 */
#include "workers/WaitedRequest.h"

#include <atomic>
#include <new>

#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

std::atomic<int64_t> gWaitLimitMs{60000};

}  // namespace

std::chrono::milliseconds SignInWaitLimit() { return std::chrono::milliseconds(gWaitLimitMs.load()); }

void SetSignInWaitLimit(std::chrono::milliseconds limit) { gWaitLimitMs.store(limit.count()); }

HTTPRequest* AddTaskRequest(RequestManager& requests, TaskHandle task, const std::string& path, std::string body,
                            size_t replyReserve, uint64_t replyBound) {
  HTTPRequest* request = requests.AddTaskRequest(task, path, replyReserve);
  if (request == nullptr) return nullptr;
  request->body = std::move(body);
  request->replyBound = replyBound;
  return request;
}

EProductErrorCode SendAndWait(RequestManager& requests, HTTPRequest& request, WaitedRoute route, TaskHandle task,
                              int sourceFileId) {
  POSTAndGETRequestCommonParams options(task);
  options.waitUntil = std::chrono::steady_clock::now() + SignInWaitLimit();
  EProductErrorCode result;
  switch (route) {
    case WaitedRoute::PostToAdminServer: result = requests.PostToAdminServer(options); break;
    case WaitedRoute::PostToUserService: result = requests.PostToUserService(options); break;
    default: result = requests.GetFromUserService(options); break;
  }
  if (result != EProductErrorCode_Success) return result;
  const bool post = route != WaitedRoute::GetFromUserService;
  for (;;) {
    // A retry of the poll launches the request again and answers 0 for the launch.
    result = post ? requests.PollPostRequest(options) : requests.PollGetRequest(options);
    // The request's state is looked at before the poll's code and the clock, so a request that
    // ended in this pass still gives its own result when the limit has just run out.
    if (request.state == RequestState_Ended) return request.result;
    // Success without an ended request means a relaunch, so it keeps the loop going just as
    // Pending does.
    if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
    if (std::chrono::steady_clock::now() >= options.waitUntil) {
      requests.ReleaseCurlHandle(*request.handle);
      return SetTaskErrorInfo(task, EProductErrorCode_TimedOut, 0, sourceFileId, __LINE__,
                              ("No reply in time to " + request.relativePath).c_str());
    }
  }
}

}  // namespace Rovanel
