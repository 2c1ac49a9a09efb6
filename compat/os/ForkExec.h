#pragma once
// Starting a program as a child of ours: fork, the caller's set-up in the
// child, execve. Whatever fails in the child before the program runs (the
// set-up or execve itself) comes back to the parent as an errno through a
// close-on-exec pipe, so "could not be run" is told from "ran and failed".

#include <sys/types.h>

namespace compat {

// Runs in the child between fork and exec: async-signal-safe calls only, no
// allocation, no locks. `report` is the pipe's end, kept at 10 or above so
// that dup2 onto the standard handles cannot hit it. Returns 0 or an errno.
using ChildSetUp = int (*)(void* context, int report);

// The child runs in a process group of its own with no signal blocked. On
// success the child's id; on failure -1 and `error` holds the errno (of pipe,
// fork, the set-up or execve); a child that could not run is reaped.
pid_t ForkExec(const char* program, char* const* argv, char* const* envp, ChildSetUp setUp, void* context,
               int& error);

template <class SetUp>
pid_t ForkExec(const char* program, char* const* argv, char* const* envp, SetUp& setUp, int& error) {
  return ForkExec(
      program, argv, envp, [](void* context, int report) { return (*static_cast<SetUp*>(context))(report); },
      &setUp, error);
}

// Marks every descriptor from `from` up close-on-exec; async-signal-safe.
void CloseOnExecFrom(int from);

}  // namespace compat
