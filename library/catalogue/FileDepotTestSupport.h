/*
 * Turns a filter or a whole depot into text, so a test can compare its state with one string, and
 * gathers what the code under test logs. The depot's text gives the single settings first, then
 * the files, then each filter through the filter's own Describe, so list order is part of the
 * comparison. A LogCatcher starts the Logger when built and shuts it down when destroyed, so it
 * has to outlive the calls whose lines a test wants.
 */
#pragma once
// Shared by the depot tests: a depot as one comparable text, and a log catcher.

#include <string>

#include "FileDepot.h"
#include "Logger.h"

namespace Rovanel::testing {

// " gm" appears only for a game-modifiable file; an unmarked line means the flag is false.
inline std::string Describe(const FileDepotFilter& filter) {
  std::string out = "filter " + std::to_string(filter.Priority()) + " " + filter.GetPattern() + "\n";
  for (unsigned i = 0; i < filter.GetNumFiles(); ++i) {
    FileData file = filter.GetFile(i);
    out += "  file " + std::string(file.path) + (file.game_modifiable ? " gm\n" : "\n");
  }
  return out;
}

// The depot's ID is left out, so two depots that differ only there give the same text.
inline std::string Describe(FileDepot& depot) {
  std::string out;
  out += "name " + std::string(depot.Name()) + "\n";
  out += "local " + std::string(depot.LocalPath()) + "\n";
  out += "deploy " + std::string(depot.DeployPath()) + "\n";
  out += "root " + std::string(depot.FilesRoot()) + "\n";
  out += "order " + std::to_string(depot.DeploymentOrderIndex()) + "\n";
  out += "types " + std::to_string(depot.ContentType()) + " " + std::to_string(depot.CompressionType()) + " " +
         std::to_string(depot.EncryptionType()) + "\n";
  out += "language " + std::to_string(static_cast<uint64_t>(depot.Language())) + "\n";
  out += "region " + std::to_string(depot.Region()) + "\n";
  out += "platform " + std::to_string(depot.Platform()) + " " + std::to_string(depot.Architecture()) + "\n";
  out += "chunk " + std::to_string(depot.BytesPerChunk()) + "\n";
  out += std::string("defaults ") + (depot.DefaultLanguage() ? "1" : "0") + (depot.DefaultRegion() ? "1" : "0") + "\n";
  for (unsigned i = 0; i < depot.GetNumFiles(); ++i) {
    FileData file = depot.GetFile(i);
    out += "file " + std::string(file.path) + (file.game_modifiable ? " gm\n" : "\n");
  }
  for (unsigned i = 0; i < depot.GetNumFilters(); ++i) out += Describe(*depot.Filter(i));
  return out;
}

// Lines logged while it lives.
class LogCatcher {
 public:
  LogCatcher() {
    Logger::Initialize();
    Logger::SetInternalBufferSize(1 << 20);
    // Drops lines that were already waiting, so the first Take of a test starts empty.
    Take();
  }
  ~LogCatcher() {
    Logger::SetInternalBufferSize(0);
    Take();
    Logger::ShutDown();
  }
  // Reads until the Logger has no more to give, so a second call returns only lines logged since
  // the first.
  std::string Take() {
    std::string all;
    char out[65536];
    while (Logger::GetInstance() != nullptr && Logger::GetInstance()->GetOutput(out, sizeof(out))) all += out;
    return all;
  }
};

}  // namespace Rovanel::testing
