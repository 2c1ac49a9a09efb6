// The helper program: started with administrator rights for one batch of
// work, it connects to the launcher's pipe named on its command line, carries
// out each command and answers those that have a reply, until "-kill".
//   QuorinHelper -pipehandle <pipe> [-environmentlabel <label>]

#include <signal.h>

#include <cstring>
#include <string>

#include "HelperActions.h"
#include "HelperCommand.h"
#include "os/MessagePipe.h"

namespace {

constexpr size_t kPieceSize = 1024;
// No command of the launcher comes near this.
constexpr size_t kMaxCommand = 1 << 20;
constexpr int kConnectTimeoutMs = 10000;

}  // namespace

int main(int argc, char** argv) {
  std::string pipe, label;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-pipehandle") == 0) {
      pipe = argv[i + 1];
    } else if (std::strcmp(argv[i], "-environmentlabel") == 0) {
      label = argv[i + 1];
    } else {
      return 2;
    }
  }
  if (pipe.empty() || pipe[0] != '/') return 2;
  signal(SIGPIPE, SIG_IGN);

  uid_t user = InvokingUser();
  std::unique_ptr<compat::MessagePipeConnection> connection;
  // Only the user we work for may be at the other end.
  if (compat::ConnectMessagePipe(pipe, connection, {user}, {kConnectTimeoutMs}) != compat::PipeResult::Ok) return 3;

  HelperActions actions(user, label);
  std::string pending;
  for (;;) {
    std::string piece;
    compat::PipeResult got = connection->Receive(piece, kPieceSize);
    if (got != compat::PipeResult::Ok) return got == compat::PipeResult::Closed ? 0 : 4;
    pending += piece;
    for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
      std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      HelperCommand command;
      if (!ParseHelperCommand(text, command)) continue;
      std::string reply;
      bool hasReply = false, stop = false;
      actions.Handle(command, reply, hasReply, stop);
      if (hasReply) {
        reply.push_back('\0');
        if (connection->Send(reply) != compat::PipeResult::Ok) return 5;
      }
      if (stop) return 0;
    }
    if (pending.size() > kMaxCommand) return 6;
  }
}
