/*
 * Wakes a task's waiters before its timer stops and members go.
 */
#include "tasks/RVNTask.h"

namespace Rovanel {

RVNTask::RVNTask() {}

RVNTask::~RVNTask() {
  SignalDone();
  timer.Stop();
}

}  // namespace Rovanel
