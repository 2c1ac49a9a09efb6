/*
 * Carries a link action from a second launcher start to the running one. The second start goes
 * through HandOffToRunningInstance, which sends a link or the word foreground to a pipe named
 * after the environment label. In the running process UriPipeServer takes one connection at a
 * time, reads one message and passes its parts to HandleUriAction, which calls the target on the
 * server's thread. Both ends build the path from UriPipeName, so their labels must match.
 */
#include "app/LinkPipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>

#include "Logger.h"
#include "games/Shortcuts.h"
#include "os/MessagePipe.h"
#include "os/Process.h"

namespace {

// A message from a client that connects and then stalls must not hold the
// pipe: the next client waits at most this long.
constexpr int kReceiveTimeoutMs = 2000;
constexpr int kSendTimeoutMs = 2000;

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, so each byte goes through unsigned
  // char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Canonical(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed; a path that cannot be
  // resolved gives an empty string.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out = resolved;
  free(resolved);
  return out;
}

}  // namespace

std::string UriPipeName(const std::string& environmentLabel) { return Lower("quorinuripipe" + environmentLabel); }

std::vector<std::string> SplitUriAction(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  // For install//12 the parts are install, an empty one at index 8 that is dropped, and 12; slash
  // then becomes the size 11 and at becomes 12, which ends the loop.
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) parts.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

uint64_t ParseUriProductId(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, because the product would wrap. For 18446744073709551616 the
    // last digit 6 gives the limit 1844674407370955160, which the value 1844674407370955161
    // exceeds, so the result is 0; a last digit of 5 still fits.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void HandleUriAction(const std::vector<std::string>& parts, bool deferred, UriActionTarget& target) {
  if (!target.HasGameManager()) return;
  bool notified = deferred;
  // Being signed out does not stop the action: the notice is shown, and the handler still runs
  // with notified set. A deferred action starts out as notified, so it shows no notice here.
  auto needsUser = [&](const char* key) {
    if (!target.IsSignedIn() && !notified) {
      target.NotifyError(key);
      notified = true;
    }
  };
  if (parts.size() == 2 && parts[0] == "install") {
    needsUser("rvn.error.loggedInToInstallGames");
    target.HandleInstallAction(ParseUriProductId(parts[1]), notified);
  } else if (parts.size() == 2 && parts[0] == "run") {
    needsUser("rvn.error.loggedInToPlayGames");
    target.HandleRunAction(ParseUriProductId(parts[1]), notified);
  } else if (parts.size() == 2 && parts[0] == "uninstall") {
    needsUser("rvn.error.loggedInToUninstallGames");
    target.HandleUninstallAction(ParseUriProductId(parts[1]), notified, false);
  } else if (parts.size() == 1 && parts[0] == "foreground") {
    target.PostBringToForeground();
  }
}

bool FindLinkAction(const std::vector<std::string>& arguments, const std::string& environmentLabel,
                    std::string& action) {
  const std::string scheme = GetUriScheme(environmentLabel);
  for (const std::string& argument : arguments) {
    if (argument.compare(0, scheme.size(), scheme) == 0) {
      action = argument.substr(scheme.size());
      return true;
    }
  }
  return false;
}

void SendToRunningInstance(const std::string& text, const std::string& environmentLabel) {
  const std::string path = compat::MessagePipePath(UriPipeName(environmentLabel));
  if (path.empty()) return;
  std::unique_ptr<compat::MessagePipeConnection> connection;
  compat::PipeWait wait;
  wait.timeoutMs = 0;
  // Only a server of our own user gets the link.
  if (compat::ConnectMessagePipe(path, connection, {getuid()}, wait) != compat::PipeResult::Ok) return;
  std::string message = text;
  message.push_back('\0');
  compat::PipeWait sendWait;
  sendWait.timeoutMs = kSendTimeoutMs;
  connection->Send(message, sendWait);
}

uint32_t BringRunningInstanceToFront(const std::string& programFolder) {
  // The folder must end in a slash, as the name is simply appended. Links are resolved because the
  // match below compares the paths as text.
  const std::string launcher = Canonical(programFolder + "QuorinLauncher");
  if (launcher.empty()) return 0;
  const uint32_t self = static_cast<uint32_t>(getpid());
  for (uint32_t pid : compat::ListProcessIds()) {
    // This process may run from the same file and would otherwise find itself.
    if (pid == self) continue;
    std::string image;
    if (compat::ReadProcessImagePath(pid, image) && image == launcher) return pid;
  }
  return 0;
}

void HandOffToRunningInstance(const std::vector<std::string>& arguments, const std::string& environmentLabel,
                              const std::string& programFolder) {
  std::string action;
  if (FindLinkAction(arguments, environmentLabel, action)) {
    SendToRunningInstance(action, environmentLabel);
    return;
  }
  BringRunningInstanceToFront(programFolder);
  SendToRunningInstance("foreground", environmentLabel);
}

void UriPipeServer(const std::string& environmentLabel, UriActionTarget& target, const compat::WakeEvent& quit) {
  const std::string path = compat::MessagePipePath(UriPipeName(environmentLabel));
  compat::MessagePipeServer server;
  if (path.empty() || !server.Create(path, {getuid()})) {
    Rovanel::Logger::Log("Unable to create the link pipe.", Rovanel::Logger::Warning);
    return;
  }
  compat::PipeWait acceptWait;
  acceptWait.cancel = &quit;
  while (!quit.IsSignalled()) {
    std::unique_ptr<compat::MessagePipeConnection> connection;
    compat::PipeResult accepted = server.Accept(connection, acceptWait);
    // A cancelled or failed accept ends the server; other results just lead to another try.
    if (accepted == compat::PipeResult::Cancelled) break;
    if (accepted != compat::PipeResult::Ok || !connection) {
      if (accepted == compat::PipeResult::Error) break;
      continue;
    }
    std::string message;
    compat::PipeWait receiveWait;
    receiveWait.timeoutMs = kReceiveTimeoutMs;
    receiveWait.cancel = &quit;
    // One byte is kept for the zero, as a 512-byte buffer would.
    compat::PipeResult received = connection->Receive(message, kUriPipeBufferSize - 1, receiveWait);
    // Closed before the action runs, since a handler can block for long, as an install waiting for
    // entitlements does, and the client need not stay connected.
    connection.reset();
    // A failed or empty message costs only its own connection. Quit is tested again so that a
    // message read during the shutdown starts no action.
    if (received != compat::PipeResult::Ok || message.empty() || quit.IsSignalled()) continue;
    size_t zero = message.find('\0');
    if (zero != std::string::npos) message.resize(zero);
    HandleUriAction(SplitUriAction(message), false, target);
  }
  server.Close();
}
