/*
 * Checks how error codes are built, recorded on a task and reported in the log. The first test
 * calls the formatter alone. The fixture's tests work on a manager of their own and compare the
 * captured log with what GetTaskParams and GetTaskErrorList return. The last test goes through the
 * free functions, first with no global manager and then with one it creates and destroys itself,
 * so it depends on none existing when it starts.
 */
#include "tasks/TaskErrors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tasks/TestTasks.h"

namespace Rovanel {
namespace {

using namespace testing_tasks;

// The rows pin the order of the fields, the zero case and the signs. In the third row a detail
// printed as signed would show -1 instead of 4294967295, and the last two rows take the fields to
// the limits of int and unsigned.
TEST(TaskErrorsTest, DottedText) {
  struct Case {
    int code;
    unsigned detail;
    int kind;
    int file;
    unsigned line;
    const char* text;
  } cases[] = {
      {14, 0, 3, 7, 215, "1.14.0.3.7.215"},
      {0, 0, 0, 0, 0, "1.0.0.0.0.0"},
      {-1, 0xFFFFFFFFu, -5, -3, 1, "1.-1.4294967295.-5.-3.1"},
      {INT_MIN, 0, INT_MIN, INT_MIN, 0, "1.-2147483648.0.-2147483648.-2147483648.0"},
      {INT_MAX, UINT_MAX, INT_MAX, INT_MAX, UINT_MAX, "1.2147483647.4294967295.2147483647.2147483647.4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildExtendedErrorCode(static_cast<EProductErrorCode>(c.code), c.detail,
                                     static_cast<ERVNTaskType>(c.kind), c.file, c.line),
              c.text);
  }
}

class TaskErrorsManagerTest : public ::testing::Test {
 protected:
  // The task has no callback and belongs to product 1, the value that ParamsTextIsCutToItsField
  // expects back.
  TaskHandle NewTask(ERVNTaskType kind) {
    TaskHandle handle = manager.CreateTask<CountingTask>();
    manager.PrepareTask(handle, kind, nullptr, nullptr, 1);
    return handle;
  }
  // Declared before the manager, so it is built first and destroyed last and is in place for the
  // manager's whole life.
  LogCapture capture;
  RVNTaskManager manager;
};

// kNoTask appears in the log as 4294967295. The given code is still returned although nothing can
// be recorded.
TEST_F(TaskErrorsManagerTest, NoTaskHandleOnlyLogsTheValidation) {
  EXPECT_EQ(manager.SetErrorInfo(kNoTask, EProductErrorCode_GenericFailure, 0, 3, 100, nullptr),
            EProductErrorCode_GenericFailure);
  const std::string log = capture.Take();
  EXPECT_NE(log.find("[Set Error Info - Error for task handle - 4294967295] Invalid Task Handle for Asynchronous "
                     "Operation. Attempting to run a non active task."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Extended Error"), std::string::npos);
  // A single line break shows that the description line was not written either, since SetErrorInfo
  // returns before it.
  EXPECT_EQ(CountOf(log, "\n"), 1u);
  // Out of range and empty entries: 48 and 49 texts.
  EXPECT_EQ(manager.ValidateTaskHandle("Pause", 7), EProductErrorCode_TaskHandleOutOfRange);
  EXPECT_NE(capture.Take().find("[Pause - Error for task handle - 7] Task Handle is Out Of Range in Tasks List"),
            std::string::npos);
  // Releasing the handle leaves a number that is inside the table but has no task behind it, which
  // gives InvalidTask rather than out of range. The 0 in the expected line is this first handle.
  TaskHandle handle = NewTask(ERVNTaskType_GetProductInfo);
  manager.ReleaseTaskHandle(handle);
  EXPECT_EQ(manager.ValidateTaskHandle("Move Task", handle), EProductErrorCode_InvalidTask);
  EXPECT_NE(capture.Take().find("[Move Task - Error for task handle - 0] Invalid Task"), std::string::npos);
}

// Records three errors of which two carry info, to show that the text follows the last call while
// the list keeps the pairs. The 3 in each code is the kind, ERVNTaskType_DownloadBranch, taken
// from the task and not passed in.
TEST_F(TaskErrorsManagerTest, RecordsTextAndPairs) {
  TaskHandle handle = NewTask(ERVNTaskType_DownloadBranch);
  EXPECT_EQ(manager.SetErrorInfo(handle, EProductErrorCode_FileAccessError, 0, 7, 215, "first"),
            EProductErrorCode_FileAccessError);
  const std::string log = capture.Take();
  EXPECT_NE(log.find("{Warning} [Error Description] "), std::string::npos);
  EXPECT_NE(log.find("{Warning} [Extended Error] 1.14.0.3.7.215"), std::string::npos);
  EXPECT_NE(log.find("{Warning} [Additional Info] first"), std::string::npos);
  manager.SetErrorInfo(handle, EProductErrorCode_HashMismatch, 2, 13, 9, "second");
  // Without info: the text changes, the list does not.
  manager.SetErrorInfo(handle, EProductErrorCode_TimedOut, 1, 1, 5, nullptr);
  RVNTaskParams params;
  manager.GetTaskParams(handle, params);
  EXPECT_STREQ(params.error_text, "1.21.1.3.1.5");
  EXPECT_EQ(params.error_count, 2u);

  // info1 is deliberately too small: of "second" it can hold three characters and the terminator.
  char text0[32], text1[32], info0[32], info1[4];
  char* texts[] = {text0, text1};
  char* infos[] = {info0, info1};
  unsigned textSizes[] = {sizeof text0, sizeof text1};
  unsigned infoSizes[] = {sizeof info0, sizeof info1};
  // Marks the buffer, so that a write during the refused call would show.
  std::memset(text0, '#', sizeof text0);
  // Fewer slots than pairs: false, nothing written.
  EXPECT_FALSE(manager.GetTaskErrorList(handle, texts, textSizes, infos, infoSizes, 1));
  EXPECT_EQ(text0[0], '#');
  // An ASSERT, because the comparisons below would read uninitialised buffers if the copy had not
  // happened.
  ASSERT_TRUE(manager.GetTaskErrorList(handle, texts, textSizes, infos, infoSizes, 2));
  EXPECT_STREQ(text0, "1.14.0.3.7.215");
  EXPECT_STREQ(info0, "first");
  EXPECT_STREQ(text1, "1.59.2.3.13.9");
  EXPECT_STREQ(info1, "sec");  // cut to the buffer and terminated
}

// Calls SetExtendedErrorInfo directly because a built code has at most 59 characters and the test
// wants 60. The 31 that come back are what a 32-byte field holds beside its terminator.
TEST_F(TaskErrorsManagerTest, ParamsTextIsCutToItsField) {
  TaskHandle handle = NewTask(ERVNTaskType_GetProductInfo);
  std::shared_ptr<RVNTask> task = manager.GetTask(handle);
  manager.SetExtendedErrorInfo(*task, std::string(60, '7').c_str(), nullptr);
  RVNTaskParams params;
  // A marker value, to prove that GetTaskParams leaves this field alone.
  params.reserved = 99;
  manager.GetTaskParams(handle, params);
  EXPECT_EQ(std::string(params.error_text), std::string(31, '7'));
  EXPECT_EQ(params.reserved, 99u);  // not the manager's field
  EXPECT_EQ(params.task_type, static_cast<uint32_t>(ERVNTaskType_GetProductInfo));
  EXPECT_EQ(params.product_id, 1u);
}

// The null context takes the path that only logs, so no task is prepared.
TEST_F(TaskErrorsManagerTest, DataCacheErrors) {
  ReportDataCacheError("1.16.0.0.11.40", "pack damaged", nullptr);
  std::string log = capture.Take();
  EXPECT_NE(log.find("[Extended Error] 1.16.0.0.11.40"), std::string::npos);
  EXPECT_NE(log.find("[Additional Info] pack damaged"), std::string::npos);
}

// Must start without a global manager, which the ASSERT makes sure of before the first half relies
// on it. Handle 5 is then out of range, whatever its value would mean to a real table.
TEST(TaskErrorsFreeFormTest, WithAndWithoutTaskManager) {
  LogCapture capture;
  ASSERT_EQ(RVNTaskManager::GetInstance(), nullptr);
  EXPECT_EQ(SetTaskErrorInfo(5, EProductErrorCode_FileAccessError, 0, 11, 3, "x"), EProductErrorCode_FileAccessError);
  std::string log = capture.Take();
  EXPECT_NE(log.find("[Set Error Info - Error for task handle - 5] Task Handle is Out Of Range in Tasks List"),
            std::string::npos);
  EXPECT_EQ(log.find("Extended Error"), std::string::npos);
  EXPECT_FALSE(TaskIsPaused(5));
  EXPECT_FALSE(TaskIsAborted(kNoTask));
  // The callback gets the address of this variable, so the same variable can carry the real handle
  // in the second half.
  TaskHandle context = 5;
  ReportDataCacheError("1.16.0.0.11.40", "m", &context);
  // With a context but no manager the pack error is dropped apart from the validation line, unlike
  // the null context, which logs the code.
  EXPECT_EQ(capture.Take().find("Extended Error"), std::string::npos);

  RVNTaskManager::CreateInstance();
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  TaskHandle handle = manager->CreateTask<CountingTask>();
  manager->PrepareTask(handle, ERVNTaskType_VerifyBranch, nullptr, nullptr, 2);
  EXPECT_EQ(SetTaskErrorInfo(handle, EProductErrorCode_HashMismatch, 4, 11, 77, "bad file"),
            EProductErrorCode_HashMismatch);
  // The second error arrives through the callback. Both have info, so the count becomes 2 and the
  // text is the callback's code.
  context = handle;
  ReportDataCacheError("1.16.0.0.11.40", "pack", &context);
  RVNTaskParams params;
  manager->GetTaskParams(handle, params);
  EXPECT_STREQ(params.error_text, "1.16.0.0.11.40");
  EXPECT_EQ(params.error_count, 2u);
  EXPECT_EQ(manager->Pause(handle), EProductErrorCode_Success);
  EXPECT_TRUE(TaskIsPaused(handle));
  EXPECT_FALSE(TaskIsAborted(handle));
  // Removes the global instance again, so that a later test finds none.
  RVNTaskManager::DestroyInstance();
  EXPECT_EQ(RVNTaskManager::GetInstance(), nullptr);
}

}  // namespace
}  // namespace Rovanel
