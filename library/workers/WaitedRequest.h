#pragma once
// The sign-in's requests are sent and waited for on the scheduler thread. The
// wait has an overall limit, retries and the version gate included, so that a
// stalled service ends the sign-in with 21 instead of holding every task.

#include <chrono>
#include <string>

#include "ProductErrorCodes.h"
#include "net/RequestManager.h"

namespace Rovanel {

enum class WaitedRoute {
  PostToAdminServer,
  PostToUserService,
  GetFromUserService,
};

// About a minute by default; tests shorten it.
std::chrono::milliseconds SignInWaitLimit();
void SetSignInWaitLimit(std::chrono::milliseconds limit);

// A new request of the task at the end of the list, with its path, body,
// reserved reply room and reply bound; null when memory ran out.
HTTPRequest* AddTaskRequest(RequestManager& requests, TaskHandle task, const std::string& path, std::string body,
                            size_t replyReserve, uint64_t replyBound);

// Sends the list's newest request (made by AddTaskRequest) the named way and
// polls it until it ends or the limit passes: its final result, the launch's
// or the pump's error, or 21 (recorded with source file sourceFileId) when the
// limit passed first; the transfer is then stopped.
EProductErrorCode SendAndWait(RequestManager& requests, HTTPRequest& request, WaitedRoute route, TaskHandle task,
                              int sourceFileId);

}  // namespace Rovanel
