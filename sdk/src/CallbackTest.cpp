/*
 * Checks how a bound callback carries its operation id, context, error and result to a receiver
 * method, and which misuses it reports. The bindings are given only a method pointer and find
 * their object through Receiver::GetInstance, so what arrives is read back from that singleton's
 * call list. Assertion reports go through the process-wide handler into gReports. Both lists
 * outlive a test, so the fixture clears them and installs the handler before each test, then
 * removes the handler. The last test covers FixedText by itself, without the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Callback/CallbackBind.h"
#include "TestAllocator.h"

namespace quor {
namespace {

struct Report {
  std::string expression;
  std::string message;
};
std::vector<Report> gReports;

// The handler is a plain function pointer and can carry no state, which is why the reports go to a
// global. After its false answer the callback still goes ahead, as the first test shows.
bool RecordingHandler(const char* expression, const char* message, const char*, int) {
  gReports.push_back({expression, message});
  return false;
}

class Receiver {
 public:
  static Receiver& GetInstance() {
    static Receiver receiver;
    return receiver;
  }
  void OnHttp(uint64_t id, QuorError& error, uint32_t context, HttpResponseInfo& result) {
    // The text is copied into a std::string, so a recorded call does not depend on the callback's
    // result staying alive.
    calls.push_back({id, error, context, result.first.c_str()});
  }
  void OnStatus(uint64_t id, QuorErrorResult& error, uint32_t context, EmptyStatus&) {
    calls.push_back({id, error.code, context, error.message.c_str()});
  }
  struct Call {
    uint64_t id;
    uint32_t error;
    uint32_t context;
    std::string text;
  };
  std::vector<Call> calls;
};

using HttpBind = CallbackBind<Callback<QuorError, HttpResponseInfo>, Receiver>;
using StatusBind = CallbackBind<Callback<QuorErrorResult, EmptyStatus>, Receiver>;

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReports.clear();
    Receiver::GetInstance().calls.clear();
    _detail::SetAssertHandler(&RecordingHandler);
  }
  void TearDown() override { _detail::SetAssertHandler(nullptr); }
};

TEST_F(CallbackTest, InvokeWithoutOperationIdIsReportedThenCalls) {
  HttpBind bind(&Receiver::OnHttp);
  EXPECT_EQ(bind.GetOperationId(), INVALID_OPERATION_ID);
  EXPECT_EQ(bind.GetReceiver(), &Receiver::GetInstance());
  bind.Invoke();
  // ASSERT stops the test here, because the next lines index element 0.
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].expression, "this->GetOperationId() != INVALID_OPERATION_ID");
  EXPECT_EQ(gReports[0].message, "OperationId not set.");
  ASSERT_EQ(Receiver::GetInstance().calls.size(), 1u);
  // No SetData was made, so the receiver sees error 0.
  EXPECT_EQ(Receiver::GetInstance().calls[0].error, 0u);
}

TEST_F(CallbackTest, InvokePassesTheFilledResult) {
  HttpBind bind(&Receiver::OnHttp);
  bind.SetOperationId(12);
  bind.SetContext(3);
  HttpResponseInfo info;
  info.first.Assign("body");
  bind.SetData(404, info);
  bind.Invoke();
  EXPECT_TRUE(gReports.empty());
  ASSERT_EQ(Receiver::GetInstance().calls.size(), 1u);
  const auto& call = Receiver::GetInstance().calls[0];
  EXPECT_EQ(call.id, 12u);
  EXPECT_EQ(call.error, 404u);
  EXPECT_EQ(call.context, 3u);
  EXPECT_EQ(call.text, "body");
}

TEST_F(CallbackTest, UnfilledStatusIsClearedBeforeTheCall) {
  StatusBind bind(&Receiver::OnStatus);
  bind.SetOperationId(1);
  bind.Invoke();
  ASSERT_EQ(Receiver::GetInstance().calls.size(), 1u);
  EXPECT_EQ(Receiver::GetInstance().calls[0].error, 0u);
  EXPECT_EQ(Receiver::GetInstance().calls[0].text, "");
}

TEST_F(CallbackTest, CloneOfFilledCallbackIsReported) {
  StatusBind bind(&Receiver::OnStatus);
  // Cloning before SetData is the permitted case and must leave no report. The same call after
  // SetData adds exactly one.
  auto clean = bind.Clone();
  EXPECT_TRUE(gReports.empty());
  QuorErrorResult error;
  error.code = 5;
  bind.SetData(error, EmptyStatus());
  auto copy = bind.Clone();
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].expression, "!m_dataSet");
  EXPECT_EQ(gReports[0].message, "In Callback copy constructor: Copy construction only valid before the data is set.");
  // The misuse is reported but a clone is still returned.
  ASSERT_TRUE(copy);
  // The copy starts with an empty result.
  EXPECT_EQ(static_cast<StatusBind*>(copy.get())->GetError().code, 0u);
}

TEST_F(CallbackTest, CloneBindingKeepsTheBindingNotTheResponse) {
  HttpBind bind(&Receiver::OnHttp);
  bind.SetOperationId(77);
  bind.SetContext(9);
  HttpResponseInfo info;
  info.value = 5;
  info.first.Assign("x");
  bind.SetData(8, info);
  auto copy = bind.CloneBinding();
  ASSERT_TRUE(copy);
  auto* typed = static_cast<HttpBind*>(copy.get());
  EXPECT_EQ(typed->GetOperationId(), 77u);
  EXPECT_EQ(typed->GetContext(), 9u);
  EXPECT_EQ(typed->GetError(), 8u);
  EXPECT_TRUE(typed->IsDataSet());
  // The id, context, error code and data-set flag carry over, but the result is a fresh one: value
  // is all ones again, not 5, and the text is empty, not "x".
  EXPECT_EQ(typed->GetResult().value, ~uint64_t{0});
  EXPECT_STREQ(typed->GetResult().first.c_str(), "");
  copy->Invoke();
  EXPECT_EQ(Receiver::GetInstance().calls.back().id, 77u);
}

TEST_F(CallbackTest, BaseContextIsZeroAndCallerCallsItsFunction) {
  static int seen = 0;
  // The lambda captures nothing, as seen is static, so it converts to the function pointer type
  // that Caller is given. The argument 41 is stored now and passed when Invoke runs through the
  // base reference.
  Caller<void (*)(int), int> caller([](int v) { seen = v; }, 41);
  BaseCallback& base = caller;
  EXPECT_EQ(base.GetContext(), 0u);
  base.Invoke();
  EXPECT_EQ(seen, 41);
}

TEST(FixedTextTest, AssignCutsAndAppendFillsTheRoomLeft) {
  // The 4 counts characters without the NUL: "abcdef" is cut to "abcd", and after "ab" there is
  // room for just two of the four appended characters. Assigning null empties the text.
  FixedText<4> text;
  text.Assign("abcdef");
  EXPECT_STREQ(text.c_str(), "abcd");
  EXPECT_EQ(text.size(), 4u);
  text.Assign("ab");
  text.Append("cdef");
  EXPECT_STREQ(text.c_str(), "abcd");
  text.Assign(nullptr);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace quor
