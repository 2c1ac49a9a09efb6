/*
 * Filters values crossing the page bridge, building new values and leaving the input untouched.
 * Arguments coming in are checked one level deep through IsPlain, while replies going out are
 * rebuilt recursively.
 */
#include "browser/BridgeValues.h"

namespace compat::browser {

namespace {
bool IsPlain(const Value& v) {
  switch (v.GetType()) {
    case EValueType::String:
    case EValueType::Int:
    case EValueType::Double:
    case EValueType::Bool: return true;
    default: return false;
  }
}
}  // namespace

Value PageArgumentValue(const Value& argument) {
  if (IsPlain(argument)) return argument;
  if (const ListValue* list = argument.GetList()) {
    ListValue out;
    for (size_t i = 0; i < list->GetSize(); ++i) {
      // Setting by index keeps later elements at their own positions: [1, {}, "a", []] becomes [1,
      // null, "a"], and the last element leaves no trace.
      if (IsPlain(*list->Get(i))) out.Set(i, *list->Get(i));
    }
    return Value(std::move(out));
  }
  if (const DictionaryValue* dict = argument.GetDictionary()) {
    DictionaryValue out;
    for (const auto& [key, value] : dict->Entries()) {
      if (IsPlain(value)) out.Set(key, value);
    }
    return Value(std::move(out));
  }
  return Value();
}

Value PageReplyValue(const Value& reply) {
  switch (reply.GetType()) {
    case EValueType::Binary:
    case EValueType::Invalid: return Value();
    case EValueType::List: {
      ListValue out;
      // Appending a null for a binary item, rather than skipping it, keeps the indexes of the
      // items after it.
      for (const Value& item : *reply.GetList()) out.Append(PageReplyValue(item));
      return Value(std::move(out));
    }
    case EValueType::Dictionary: {
      DictionaryValue out;
      for (const auto& [key, value] : reply.GetDictionary()->Entries()) {
        // Tested before the recursion, which would turn a binary entry into a null one and keep
        // its key.
        if (value.GetType() == EValueType::Null || value.GetType() == EValueType::Binary) continue;
        out.Set(key, PageReplyValue(value));
      }
      return Value(std::move(out));
    }
    default: return reply;
  }
}

}  // namespace compat::browser
