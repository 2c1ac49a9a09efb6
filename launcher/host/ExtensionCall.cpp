#include "host/ExtensionCall.h"

#include "games/ExtensionRequest.h"

using compat::browser::Value;

void ExtensionCall::AddResult(Value value) {
  list_.Set(next_, std::move(value));
  ++next_;
}

void ExtensionCall::Finish() {
  // From the end down to the next result entry; SetSize cuts the same tail
  // and cannot fail on shrinking.
  if (list_.GetSize() > next_) list_.SetSize(next_);
  list_.SetInt(1, error_);
  list_.SetString(2, StripRvnKeyPrefix(key_));
}
