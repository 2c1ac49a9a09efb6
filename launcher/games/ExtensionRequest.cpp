/*
 * Turns a bridge call's message into its reply in place, compares requests for duplicates and
 * chooses the error key that the page receives.
 */
#include "games/ExtensionRequest.h"

void ExtensionMessage::WriteReply(Rovanel::EProductErrorCode code, const std::string& key,
                                  std::vector<ExtensionValue> results) {
  // Taken before the list is replaced, since the reply has to carry the same number.
  ExtensionValue number = arguments_.empty() ? ExtensionValue() : arguments_[0];
  std::vector<ExtensionValue> reply;
  reply.reserve(3 + results.size());
  reply.push_back(std::move(number));
  reply.emplace_back(static_cast<int32_t>(code));
  reply.emplace_back(ReplyErrorKey(code, key));
  for (ExtensionValue& result : results) reply.push_back(std::move(result));
  arguments_ = std::move(reply);
}

bool ExtensionRequest::IsDuplicateOf(const ExtensionRequest& other) const {
  // A request without a message is never a duplicate, not even of itself.
  if (marker != other.marker || !message || !other.message) return false;
  return message->GetName() == other.message->GetName() && message->Arguments() == other.message->Arguments();
}

std::string StripRvnKeyPrefix(const std::string& key) {
  // Searching backwards from position 0 matches only at the start.
  return key.rfind("rvn.", 0) == 0 ? key.substr(4) : key;
}

std::string ReplyErrorKey(Rovanel::EProductErrorCode code, const std::string& key) {
  // A key given by the caller wins; the code matters only without one.
  if (!key.empty()) return StripRvnKeyPrefix(key);
  switch (code) {
    case Rovanel::EProductErrorCode_TimedOut:
    case Rovanel::EProductErrorCode_ConnectionFailure:
    case Rovanel::EProductErrorCode_HostNotResolved:
    case Rovanel::EProductErrorCode_ResourceNotFound:
      return "error.connection";
    case Rovanel::EProductErrorCode_ServerInternalError:
      return "error.serverFailure";
    default:
      return {};
  }
}
