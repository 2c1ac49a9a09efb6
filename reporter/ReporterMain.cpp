// QuorinReporter <error code> [<session identifier> | -]: reports one error
// code to the platform's services under the given session, then exits. The
// launcher's crash filter passes "-" and writes its session to our standard
// input, as a command line is readable by every user. It says nothing about
// itself: any failure still ends with 0.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "ProductManager.h"
#include "ReporterArguments.h"
#include "Tesselcore.h"

namespace {

// The launcher that crashed may still be running from the same folder: the
// library keeps its state in a private folder of ours, so our stop never
// writes over the launcher's install state or file-hash cache.
std::string MakeStateFolder() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/quorin-reporter-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();  // mkdtemp makes it 0700
  return pattern + "/";
}

// What the crash filter wrote: one short line, then the end of the pipe.
std::string ReadSessionFromInput() {
  std::string input;
  char buffer[256];
  while (input.size() <= Quorin::kMaxSessionText) {
    const ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    input.append(buffer, static_cast<size_t>(got));
    if (input.find('\n') != std::string::npos) break;
  }
  std::string session;
  return Quorin::ParseSessionInput(input, session) ? session : std::string();
}

}  // namespace

int main(int argc, char** argv) try {
  const Quorin::ReporterArguments arguments = Quorin::ParseReporterArguments(argc, argv);
  if (arguments.missing) return 1;
  // Unreadable or malformed: the library's own session, as with none given.
  const std::string inputSession = arguments.sessionFromInput ? ReadSessionFromInput() : std::string();
  const char* sessionId = arguments.sessionFromInput ? (inputSession.empty() ? nullptr : inputSession.c_str())
                                                     : arguments.sessionId;

  char version[256];
  Rovanel::GetVersionString(1, 17, 1, "", version, sizeof(version));
  const std::string stateFolder = MakeStateFolder();
  if (stateFolder.empty()) {
    // Without a folder of our own there is no safe start: nothing is reported.
    std::fprintf(stderr, "QuorinReporter: no private state folder could be made\n");
    return 0;
  }
  Rovanel::SetStateFolder(stateFolder.c_str());
  Rovanel::Initialize(0, "Quorin Reporter", version, nullptr, nullptr, sessionId);

  Rovanel::ProductManager* manager = Rovanel::ProductManager::sInstance;
  if (arguments.report && manager != nullptr) {
    Rovanel::TaskHandle handle = Rovanel::kNoTask;
    manager->RegisterError(arguments.code, handle, nullptr, nullptr);
    if (handle != Rovanel::kNoTask) manager->Wait(handle);
  }

  Rovanel::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(stateFolder, ignored);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "QuorinReporter: stopped by an exception: %s\n", e.what());
  return 0;
} catch (...) {
  std::fprintf(stderr, "QuorinReporter: stopped by an exception\n");
  return 0;
}
