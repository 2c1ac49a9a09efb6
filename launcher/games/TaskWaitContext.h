#pragma once
// The user data of a library task that a launcher thread starts and then
// waits for: the callback stores the result, a snapshot of the task and, for
// service requests, the response; the waiting thread reads them after
// ProductManager::Wait has returned, which orders the two.

#include <functional>
#include <string>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "games/CallbackOwner.h"

struct LauncherServices;

// A response's body and headers.
struct TextPair {
  std::string body;
  std::string headers;
};

// The library is given its callback key, not its address (CallbackOwner).
struct TaskWaitContext : CallbackOwner {
  explicit TaskWaitContext(LauncherServices& services, std::string eventName = {}, TextPair* response = nullptr)
      : services(&services), eventName(std::move(eventName)), response(response) {}
  ~TaskWaitContext() { StopCallbacks(); }

  LauncherServices* services;
  Rovanel::EProductErrorCode result = Rovanel::EProductErrorCode_Success;
  Rovanel::RVNTaskParams params;
  // The telemetry base name of the task; empty: no task telemetry.
  std::string eventName;
  TextPair* response;

  // Library callbacks (task, code, the context's callback key).
  static void OnTaskDone(unsigned task, Rovanel::EProductErrorCode code, void* key);
  static void OnHttpTaskDone(unsigned task, Rovanel::EProductErrorCode code, void* key);

  static void SendStartEvent(unsigned task, TaskWaitContext& context);
  static void SendEndEvent(unsigned task, Rovanel::EProductErrorCode code, TaskWaitContext& context);

  // The waiting pattern: start (with the handle set to "no task" first, the
  // callback and this context's key as user data), the start event, the wait. A
  // start the library refuses is the result (no callback comes for it).
  Rovanel::EProductErrorCode StartAndWait(
      const std::function<Rovanel::EProductErrorCode(Rovanel::TaskHandle& handle)>& start);
};
