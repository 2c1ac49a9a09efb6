/*
 * Holds a receiver and one of its member functions, and on Invoke passes that member the
 * identifier, error, context and result kept in the base. The receiver is not owned, so it must
 * outlive the binder and its copies.
 */
#pragma once
// A binder turns a callback into a call of a member function of the
// application's receiver object.

#include <utility>

#include "Callback/Callback.h"

namespace quor {

template <typename CallbackType, typename Receiver>
class CallbackBind;

template <typename Error, typename Result, typename Receiver>
class CallbackBind<Callback<Error, Result>, Receiver> : public Callback<Error, Result> {
 public:
  using Base = Callback<Error, Result>;
  using Member = void (Receiver::*)(uint64_t operationId, Error& error, uint32_t context, Result& result);

  // The receiver is the process-wide instance of its class.
  explicit CallbackBind(Member member) : m_receiver(&Receiver::GetInstance()), m_member(member) {}
  CallbackBind(Member member, Receiver* receiver) : m_receiver(receiver), m_member(member) {}
  CallbackBind(const CallbackBind& other) : Base(other), m_receiver(other.m_receiver), m_member(other.m_member) {}

  void Invoke() override {
    QUOR_ASSERT(this->GetOperationId() != INVALID_OPERATION_ID, "OperationId not set.");
    // Without data the receiver gets error 0, whatever was stored before.
    if (this->m_dataSet == 0) _detail::ResetError(this->m_error);
    (m_receiver->*m_member)(this->m_operationId, this->m_error, this->m_context, this->m_result);
  }

  UniquePtr<BaseCallback> Clone() const override { return MakeUnique<CallbackBind>(*this); }

  UniquePtr<BaseCallback> CloneBinding() const override {
    // Built afresh because the base copy constructor asserts on a filled callback; CopyBindingFrom
    // then carries over the flag and error but leaves the result empty.
    UniquePtr<CallbackBind> copy = MakeUnique<CallbackBind>(m_member, m_receiver);
    if (copy) copy->CopyBindingFrom(*this);
    return copy;
  }

  Receiver* GetReceiver() const { return m_receiver; }

 private:
  Receiver* m_receiver;
  Member m_member;
};

}  // namespace quor
