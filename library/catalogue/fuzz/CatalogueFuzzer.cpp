// Arbitrary bytes into the catalogue's JSON readers and the install-state
// loaders: whatever the text, an orderly result and no crash. The first byte
// picks the road; the rest is the text (the files are encrypted here, so the
// loaders' parsers see it).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/CatalogueJson.h"
#include "catalogue/EntitlementCache.h"
#include "catalogue/InstallState.h"
#include "catalogue/ProductManagerImpl.h"
#include "files/AesCounterMode.h"
#include "files/LocalFileKeys.h"
#include "Platform.h"

namespace {

using namespace Rovanel;

// Made and removed by each run, so nothing is left behind however the fuzzer ends.
const std::string& Folder() {
  static const std::string folder = "/tmp/catalogue-fuzz-" + std::to_string(getpid()) + "/";
  return folder;
}

void WriteEncrypted(const std::string& path, std::vector<unsigned char> bytes, const unsigned char key[32],
                    const unsigned char iv[32]) {
  if (!bytes.empty()) EncryptBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), key, 32, iv, false);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Every reader that takes a server reply, over the same document.
void ReadReplies(ProductManagerImpl& impl, const JsonValue& document) {
  JsonReadStatus status;
  ScopedWriteLock products(ProductsLock);
  ScopedWriteLock builds(BuildsLock);
  ScopedWriteLock depots(DepotsLock);
  ReadProductDetails(impl, document, impl.AddProduct(1), kNoTask, status);
  std::vector<DependencySpecification> dependencies;
  ReadDependencyList(document, dependencies, status);
  impl.Dependencies().SetDependencyList(dependencies, true);
  BranchSpecification spec;
  spec.project = 1;
  ReadBranchJson(document, spec, status);
  if (Branch* branch = impl.AddBranch(spec, true)) ReadBranchState(*branch, document, status);
  BuildSpecification buildSpec;
  std::string storage;
  ReadBuildJson(document, buildSpec, storage, status);
  buildSpec.id = buildSpec.id != 0 ? buildSpec.id : 5;
  ServerBuild* build = impl.AddBuild(buildSpec, storage, true);
  bool walked = false;
  ReadBuildTree(impl, document, walked, build, kNoTask, status);
  ReadToDeleteFiles(document, *build, 12, status);
  ReadToDeleteFiles(document, *build, 11, status);
  JsonForEachElement(document, [&](const JsonValue& element) {
    uint64_t depot = 0;
    JsonReadId(element, "id", depot);
    ReadDepotJson(impl, element, depot, true, build, status);
    return true;
  });
  if (const JsonValue* diffs = JsonFindMember(document, "file_diffs")) ReadFileDiffs(impl.FileDiffs(), *diffs, status);
}

// The writers over whatever the readers stored.
void WriteAll(const ProductManagerImpl& impl) {
  std::vector<uint64_t> ids;
  {
    ScopedReadLock products(ProductsLock);
    for (const Product* product : impl.Products()) ids.push_back(product->Id());
  }
  for (uint64_t id : ids) {
    JsonStringBuffer text;
    JsonWriter writer(text);
    WriteCatalogueJson(impl, id, writer);
    JsonDocument again;
    ParseJsonText(text.GetString(), text.GetSize(), again);
  }
}

void RunOne(uint8_t road, const char* text, size_t length) {
  ProductManagerImpl impl;
  impl.SetConfigurationFolder(Folder());
  switch (road % 5) {
    case 0: {
      JsonDocument document;
      if (ParseJsonText(text, length, document)) ReadReplies(impl, document);
      break;
    }
    case 1: {
      // One stored document, as the pack load reads it.
      JsonDocument document;
      if (ParseJsonText(text, length, document) && document.IsObject()) {
        ScopedWriteLock products(ProductsLock);
        ScopedWriteLock builds(BuildsLock);
        ScopedWriteLock depots(DepotsLock);
        JsonReadStatus status;
        ReadProductDocument(impl, document, status);
      }
      break;
    }
    case 2: {
      // The older single file, read from the disk.
      unsigned char key[32], iv[32];
      DeriveCacheKey(key, iv);
      WriteEncrypted(Folder() + "rvnprod.dat", std::vector<unsigned char>(text, text + length), key, iv);
      impl.LoadOldConfigInfo();
      break;
    }
    case 3: {
      // The pack, with the text as one entry stored without its NUL.
      RVNFile::DataCache& pack = impl.InstallStatePack();
      const char* name = "7";
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
      unsigned entrySize = static_cast<unsigned>(length);
      std::remove((Folder() + "rvnprod.dch").c_str());
      if (length != 0 && pack.AddFiles(1, &name, &bytes, &entrySize, nullptr) == EProductErrorCode_Success) {
        impl.LoadConfigInfo();
      }
      break;
    }
    case 4: {
      // The entitlement file of the machine.
      unsigned char machine[16], key[32], iv[32];
      PlatformGetUniqueMachineGUID(machine);
      EntitlementCache::DeriveFileKey(machine, key, iv);
      WriteEncrypted(EntitlementCache::FilePath(Folder()), std::vector<unsigned char>(text, text + length), key, iv);
      EntitlementCache cache;
      cache.LoadUser(Folder(), "user");
      cache.GetMappingFilterIds();
      break;
    }
  }
  WriteAll(impl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::error_code ignored;
  std::filesystem::create_directories(Folder(), ignored);
  RunOne(data[0], reinterpret_cast<const char*>(data + 1), size - 1);
  std::filesystem::remove_all(Folder(), ignored);
  return 0;
}
