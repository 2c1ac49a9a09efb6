// The figures the page polls while a game's operation runs.

#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/LibraryApi.h"

namespace {

// The current operation's task, or kNoTask.
Rovanel::TaskHandle CurrentTask(const GameObject& game) {
  // Being idle and having an operation without a task both come out as kNoTask, so the getters
  // below need just one test before they ask the library.
  const GameOperation* operation = game.CurrentOperation();
  return operation != nullptr ? operation->GetTask() : Rovanel::kNoTask;
}

}  // namespace

float GameObject::GetOperationProgress() const {
  // The handle is taken once and kept in a local, so the test and the library call work on the
  // same task even if the operation's task changes between them.
  Rovanel::TaskHandle task = CurrentTask(*this);
  return task == Rovanel::kNoTask ? 0.0f : manager_.Library().GetProgress(task);
}

uint64_t GameObject::GetOperationTotalSize() const {
  Rovanel::TaskHandle task = CurrentTask(*this);
  return task == Rovanel::kNoTask ? 0 : manager_.Library().GetTotalSize(task);
}

uint64_t GameObject::GetOperationSpeed() const {
  Rovanel::TaskHandle task = CurrentTask(*this);
  return task == Rovanel::kNoTask ? 0 : manager_.Library().GetAverageSpeed(task);
}

uint64_t GameObject::GetOperationTimeRemaining() const {
  Rovanel::TaskHandle task = CurrentTask(*this);
  return task == Rovanel::kNoTask ? 0 : manager_.Library().GetTimeRemaining(task);
}
