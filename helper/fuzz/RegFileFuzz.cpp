// Registry files, hive files and helper commands from arbitrary bytes: parsed or refused,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HelperCommand.h"
#include "RegFile.h"
#include "os/RegistryStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<RegFileChange> changes;
  std::string error;
  ParseRegFile(text, changes, error);
  HelperCommand command;
  ParseHelperCommand(text, command);
  compat::RegistryHiveData hive;
  compat::RegistryHiveData::Parse(text, hive);
  return 0;
}
