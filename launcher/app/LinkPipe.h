#pragma once
// The link pipe between a second launcher and the running one: the second
// start hands over a link action of the launcher's scheme ("install/12",
// "run/12", "uninstall/12") or "foreground", one zero-ended UTF-8 message per
// connection; the running launcher serves the pipe on a thread of its own.
// The pipe is a seqpacket socket in the user's private named-object folder,
// and the server takes messages only from peers of its own user.

#include <cstdint>
#include <string>
#include <vector>

#include "os/WakeEvent.h"

// "quorinuripipe" followed by the label, lower-cased.
std::string UriPipeName(const std::string& environmentLabel);

// A longer message is dropped.
inline constexpr size_t kUriPipeBufferSize = 512;

// What a link action reaches: the game manager's link targets and the
// application's foreground request. The application forwards these.
class UriActionTarget {
 public:
  virtual ~UriActionTarget() = default;
  // Link actions are dropped while no game manager exists.
  virtual bool HasGameManager() = 0;
  // The game manager's account id is not empty.
  virtual bool IsSignedIn() = 0;
  // The page's modal notice: product 0, the key, no extended code, no
  // return to sign-in.
  virtual void NotifyError(const std::string& key) = 0;
  virtual void HandleInstallAction(uint64_t productId, bool notified) = 0;
  virtual void HandleRunAction(uint64_t productId, bool notified) = 0;
  virtual void HandleUninstallAction(uint64_t productId, bool notified, bool confirmed) = 0;
  // QtClientApplication::PostBringToForeground (event 1002).
  virtual void PostBringToForeground() = 0;
};

// The text split at "/", empty parts dropped.
std::vector<std::string> SplitUriAction(const std::string& text);
// An unsigned decimal id; 0 for anything else (or one that does not fit).
uint64_t ParseUriProductId(const std::string& text);

// Acts on one message split into its parts. deferred: the game manager keeps
// the action until the page is ready (a link of the first start).
void HandleUriAction(const std::vector<std::string>& parts, bool deferred, UriActionTarget& target);

// The link action of the first argument that begins with the launcher's
// scheme text, without that text; false when no argument is a link.
bool FindLinkAction(const std::vector<std::string>& arguments, const std::string& environmentLabel,
                    std::string& action);

// The pipe's client: sends the text to the running launcher. Nothing is
// reported and nothing retried when nobody listens.
void SendToRunningInstance(const std::string& text, const std::string& environmentLabel);

// Finds the running launcher (programFolder + "QuorinLauncher", another
// process than this one) and returns its id, 0 when none runs. The window
// system here needs no grant to let it take the foreground.
uint32_t BringRunningInstanceToFront(const std::string& programFolder);

// A second start, the mutex held by the running launcher: hands over the
// first link action of the arguments, or brings the running launcher to
// the front and sends "foreground".
void HandOffToRunningInstance(const std::vector<std::string>& arguments, const std::string& environmentLabel,
                              const std::string& programFolder);

// The pipe thread's body: serves clients one at a time until quit is
// signalled (which also cuts short a wait for a client or a message).
// Returns at once when the pipe cannot be made.
void UriPipeServer(const std::string& environmentLabel, UriActionTarget& target, const compat::WakeEvent& quit);
