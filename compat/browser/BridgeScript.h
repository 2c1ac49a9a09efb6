#pragma once
// The page's half of the bridge, as a script that the devtools host installs
// in every new document before the document's own scripts run.
//
// In the main frame of a document of the page origin (at the page's own
// address, when one is given) it defines the bridge
// functions: each call keeps its callback under the document's next call
// number and sends [name, number, converted arguments] through the binding.
// The host answers by calling the receiver with the number and the reply's
// JSON text, which calls the kept callback with the reply's values.
// Everywhere else (sub-frames, other origins, other documents) it only
// removes the binding.
// It also reports the CSS cursor under the mouse as {"cursor": name}, and
// keeps the focus out of the document while the host says the view has none.

#include <string>
#include <vector>

namespace compat::browser {

struct BridgeScriptParams {
  std::string bindingName;   // the DevTools binding, removed from the page at once
  std::string receiverName;  // the window property the host calls with replies
  std::string focusName;     // the window property the host calls with the view's focus
  std::string pageOrigin;    // location.origin of documents that get the functions
  std::string pageUrl;       // their address without a fragment; "" for any of the origin
  std::vector<std::string> functions;
};

std::string BuildBridgeScript(const BridgeScriptParams& params);

// The expression that delivers one reply: receiver(number, 'json').
std::string BuildReplyExpression(const std::string& receiverName, int localNumber, const std::string& replyJson);

}  // namespace compat::browser
