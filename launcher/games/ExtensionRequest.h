#pragma once
// One bridge call in flight and its reply. The message carries the call's
// name and its argument list: [0] the page's request number (empty in
// requests the launcher builds itself), the call's arguments from [1] on. The
// same message is rewritten into the reply: [0] unchanged, [1] the error
// code, [2] the error key without its "rvn.", [3] on the results.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "browser/Value.h"

// One entry of an argument list: the bridge's own values, so that a reply can
// carry lists and dictionaries too; null is an empty entry.
using ExtensionValue = compat::browser::Value;

class ExtensionMessage {
 public:
  explicit ExtensionMessage(std::string name, std::vector<ExtensionValue> arguments = {})
      : name_(std::move(name)), arguments_(std::move(arguments)) {}

  const std::string& GetName() const { return name_; }
  const std::vector<ExtensionValue>& Arguments() const { return arguments_; }
  std::vector<ExtensionValue>& Arguments() { return arguments_; }

  // Rewrites the list into the reply layout above; a list without a request
  // number keeps an empty entry there.
  void WriteReply(Rovanel::EProductErrorCode code, const std::string& key, std::vector<ExtensionValue> results = {});

 private:
  std::string name_;
  std::vector<ExtensionValue> arguments_;
};

// The marker of every request this system makes; only these are answered.
inline constexpr char kExtensionRequestMarker[] = "RVNCEFRequest";

struct ExtensionRequest {
  std::string marker = kExtensionRequestMarker;
  std::shared_ptr<ExtensionMessage> message;

  // The same marker, call and argument list, each entry equal in type and
  // value (the request number included).
  bool IsDuplicateOf(const ExtensionRequest& other) const;
};

// "rvn.x" becomes "x"; any other key stays.
std::string StripRvnKeyPrefix(const std::string& key);

// The reply's key: an empty key is filled from the code (21, 24, 25 and 28:
// "rvn.error.connection"; 44: "rvn.error.serverFailure"), then the prefix goes.
std::string ReplyErrorKey(Rovanel::EProductErrorCode code, const std::string& key);
