/*
 * Runs ForkExec against a real shell that exits with 7, a set-up that refuses and a path that does
 * not exist. Just the first gives a child id, which the test then has to wait for itself.
 */
#include "os/ForkExec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

extern char** environ;

namespace compat {
namespace {

TEST(ForkExecTest, WhatFailsBeforeTheProgramRunsComesBackAsItsErrno) {
  char program[] = "/bin/sh";
  char dashC[] = "-c";
  char script[] = "exit 7";
  char* argv[] = {program, dashC, script, nullptr};
  int error = -1;

  // A report descriptor below 10 would make this start fail with EBADF.
  auto fine = [](int report) { return report >= 10 ? 0 : EBADF; };
  const pid_t ran = ForkExec(program, argv, environ, fine, error);
  ASSERT_GT(ran, 0);
  EXPECT_EQ(error, 0);
  int status = 0;
  ASSERT_EQ(waitpid(ran, &status, 0), ran);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);  // ran and failed: not the caller's error

  auto refuses = [](int) { return EACCES; };
  EXPECT_EQ(ForkExec(program, argv, environ, refuses, error), -1);
  EXPECT_EQ(error, EACCES);

  char missing[] = "/no/such/program";
  argv[0] = missing;
  EXPECT_EQ(ForkExec(missing, argv, environ, nullptr, nullptr, error), -1);
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace compat
