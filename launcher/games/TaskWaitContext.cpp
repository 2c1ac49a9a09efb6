/*
 * Bridges library tasks to a thread that blocks on them. StartAndWait launches a task through the
 * caller's function, sends the start event and blocks in Wait, while one of the two callbacks
 * finds the context by its key and fills it. Both callbacks pass the code to offline mode first
 * and then store it with the task's parameters; after that they differ, one sending the end event,
 * the other fetching the reply texts.
 */
#include "games/TaskWaitContext.h"

#include <limits>

#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"

using namespace Rovanel;

namespace {

constexpr int kNoErrorCode = EProductErrorCode_NoResult;

void StoreOutcome(unsigned task, EProductErrorCode code, TaskWaitContext& context) {
  context.result = code;
  context.services->library->GetTaskParams(task, context.params);
}

// A reply buffer the size the task reports, and one byte for the terminator;
// a size the library reports as all bits set is not one to allocate.
bool SizeBuffer(std::string& text, uint32_t size) {
  if (size >= std::numeric_limits<uint32_t>::max()) return false;
  // A size of 5 gives 6 zero bytes, so the searches for a terminator in OnHttpTaskDone still
  // succeed after 5 reply bytes. For 4294967295 the extra byte would make the unsigned size passed
  // on 0.
  text.assign(static_cast<size_t>(size) + 1, '\0');
  return true;
}

}  // namespace

void TaskWaitContext::OnTaskDone(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<TaskWaitContext>(key, "Task Wait", [&](TaskWaitContext& wait) {
    wait.services->offline->SetOfflineFromError(code);
    StoreOutcome(task, code, wait);
    SendEndEvent(task, code, wait);
  });
}

void TaskWaitContext::OnHttpTaskDone(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<TaskWaitContext>(key, "Task Wait", [&](TaskWaitContext& wait) {
    wait.services->offline->SetOfflineFromError(code);
    StoreOutcome(task, code, wait);
    // The parameters tested here were filled by StoreOutcome just above, so it has to run first.
    if (wait.params.task_type != ERVNTaskType_RVSRequest || wait.response == nullptr) return;
    TextPair& response = *wait.response;
    if (!SizeBuffer(response.body, wait.params.first_reply_size) ||
        !SizeBuffer(response.headers, wait.params.second_reply_size)) {
      // Body and headers are emptied together, so a refused header size does not leave a body of
      // zero bytes behind.
      response.body.clear();
      response.headers.clear();
      return;
    }
    wait.services->library->GetHTTPResponse(task, response.body.data(), static_cast<unsigned>(response.body.size()),
                                            response.headers.data(),
                                            static_cast<unsigned>(response.headers.size()));
    // The texts end at their terminators.
    response.body.resize(response.body.find('\0'));
    // Each text is cut at its first zero byte, so anything after a zero inside a reply is dropped.
    response.headers.resize(response.headers.find('\0'));
  });
}

void TaskWaitContext::SendStartEvent(unsigned task, TaskWaitContext& context) {
  if (context.eventName.empty()) return;
  context.services->telemetry.SendTaskEvent(context.eventName + "_start", task, kNoErrorCode);
}

// The code picks the suffix: a base name of "install" becomes "install_complete", "install_stop"
// or "install_error". An abort has its own branch, so it is not counted as an error.
void TaskWaitContext::SendEndEvent(unsigned task, EProductErrorCode code, TaskWaitContext& context) {
  if (context.eventName.empty()) return;
  if (code == EProductErrorCode_Success) {
    context.services->telemetry.SendTaskEvent(context.eventName + "_complete", task, 0);
  } else if (code == EProductErrorCode_Aborted) {
    context.services->telemetry.SendTaskEvent(context.eventName + "_stop", task, code);
  } else {
    context.services->telemetry.SendTaskEvent(context.eventName + "_error", task, code);
  }
}

EProductErrorCode TaskWaitContext::StartAndWait(const std::function<EProductErrorCode(TaskHandle& handle)>& start) {
  TaskHandle handle = kNoTask;
  EProductErrorCode started = start(handle);
  if (started != EProductErrorCode_Success) {
    result = started;
    return started;
  }
  // Reached after an accepted start only, so a refused one leaves no start event without an end.
  SendStartEvent(handle, *this);
  services->library->Wait(handle);
  return result;
}
