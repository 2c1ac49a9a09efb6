#pragma once
// Callback objects: a typed result the SDK fills in and then invokes, usually
// on the application's thread, with the operation's identifier.

#include <cstdint>

#include "FixedText.h"
#include "impl/memory/UniquePtrFactory.h"

namespace quor {

// 0 success, 1 general failure, 4 to 11 common connection failures, 390 to
// 432 other HTTP client errors, 433 to 465 system and socket errors.
using QuorError = uint32_t;

struct QuorErrorResult {
  uint32_t code = 0;
  FixedText<255> message;
};

struct HttpResponseInfo {
  uint64_t value = ~uint64_t{0};
  FixedText<511> first;
  FixedText<511> second;
};

struct EmptyStatus {};

inline constexpr uint64_t INVALID_OPERATION_ID = ~uint64_t{0};

class BaseCallback {
 public:
  virtual ~BaseCallback() = default;
  virtual void Invoke() = 0;
  virtual uint32_t GetContext() const { return 0; }
};

// A plain function and its argument (a thread's entry, for one).
template <typename Function, typename Argument>
class Caller : public BaseCallback {
 public:
  Caller(Function function, Argument argument) : m_function(function), m_argument(argument) {}
  void Invoke() override { m_function(m_argument); }

 private:
  Function m_function;
  Argument m_argument;
};

namespace _detail {
inline void ResetError(QuorError& error) { error = 0; }
inline void ResetError(QuorErrorResult& error) {
  error.code = 0;
  error.message.Clear();
}
}  // namespace _detail

template <typename Error, typename Result>
class Callback : public BaseCallback {
 public:
  Callback() = default;
  // Copies only what an unfilled callback has; copying a filled one is a
  // mistake the assertion routine hears about.
  Callback(const Callback& other)
      : BaseCallback(), m_operationId(other.m_operationId), m_dataSet(other.m_dataSet) {
    QUOR_ASSERT(!m_dataSet, "In Callback copy constructor: Copy construction only valid before the data is set.");
  }
  Callback& operator=(const Callback&) = delete;

  virtual UniquePtr<BaseCallback> Clone() const = 0;
  virtual UniquePtr<BaseCallback> CloneBinding() const = 0;

  uint64_t GetOperationId() const { return m_operationId; }
  void SetOperationId(uint64_t id) { m_operationId = id; }
  uint32_t GetContext() const override { return m_context; }
  void SetContext(uint32_t context) { m_context = context; }
  bool IsDataSet() const { return m_dataSet != 0; }
  // Fills the result; the callback is then ready to invoke.
  void SetData(const Error& error, const Result& result) {
    m_error = error;
    m_result = result;
    m_dataSet = 1;
  }
  const Error& GetError() const { return m_error; }
  const Result& GetResult() const { return m_result; }

 protected:
  // The binding of another callback: its identifier, flag, error and
  // context, with an empty result record.
  void CopyBindingFrom(const Callback& other) {
    m_operationId = other.m_operationId;
    m_dataSet = other.m_dataSet;
    m_error = other.m_error;
    m_context = other.m_context;
    m_result = Result();
  }

  uint64_t m_operationId = INVALID_OPERATION_ID;
  uint32_t m_dataSet = 0;
  Error m_error{};
  uint32_t m_context = 0;
  Result m_result{};
};

}  // namespace quor
