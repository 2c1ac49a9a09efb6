/*
 * Stores the product catalogue as one JSON document per product in a pack, and rebuilds it from
 * that pack or from an older encrypted file. Saving renders each product, compares digests with
 * those of the last save and writes just the changed documents. Both loading paths end in
 * ReadBranchesAndBuilds, where the branches kept decide which builds are read. Locks are taken in
 * the order products, builds, depots, files, branch list, and new code has to keep to it. A
 * JsonReadStatus marked malformed stops the read it belongs to, but what was added before stays.
 */
#include "catalogue/InstallState.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Logger.h"
#include "ProductManager.h"
#include "catalogue/CatalogueJson.h"
#include "catalogue/ProductManagerImpl.h"
#include "catalogue/StateFiles.h"
#include "core/Allocator.h"
#include "files/AesCounterMode.h"
#include "files/ContentHash.h"
#include "files/LocalFileKeys.h"
#include "tasks/CatalogueLocks.h"
#include "tasks/TaskErrors.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

// The three Warning lines of an error that has no task to be recorded on.
void ReportWithoutTask(EProductErrorCode code, unsigned line, const std::string& info) {
  // A code without a description still gets its line, with an empty text, so the three lines stay
  // together.
  const char* description = ProductManager::GetErrorDescription(code);
  Logger::Log("Error Description", description != nullptr ? description : "", Logger::Warning);
  // The line number comes from the caller, so the extended code points at the place of the failure
  // and not at this helper.
  const std::string extended =
      BuildExtendedErrorCode(code, 0, ERVNTaskType_Invalid, SourceFile_InstallState, line);
  Logger::Log("Extended Error", extended.c_str(), Logger::Warning);
  Logger::Log("Additional Info", info.c_str(), Logger::Warning);
}

void LogMalformed(const std::string& where, const JsonReadStatus& status) {
  Logger::Log("Install State", ("Malformed " + where + ": " + status.Reason()).c_str(), Logger::Warning);
}

bool Listed(const std::vector<uint64_t>& ids, uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The dependency and storage identifiers of a product object go to a product
// whose own lists are still empty.
void ReadProductIdLists(const JsonValue& object, Product& product) {
  // Each list is judged by itself: a product that already has dependencies but no storage
  // identifiers still takes the storage list.
  std::vector<uint64_t> ids;
  ReadIdArray(object, "dependency_list", ids);
  if (product.dependencyIds.empty()) product.dependencyIds = std::move(ids);
  std::vector<uint64_t> storage;
  ReadIdArray(object, "storage_list", storage);
  if (product.storageIds.empty()) product.storageIds = std::move(storage);
}

// "branch_specification" and then "build_tree" of a document or of the older
// "data" object.
void ReadBranchesAndBuilds(ProductManagerImpl& impl, const JsonValue& object, int version,
                           JsonReadStatus& status) {
  // The builds named by the branches that were kept. The build tree is filtered against it, so
  // branches must be read first.
  std::vector<uint64_t> buildsToRead;
  if (const JsonValue* branches = JsonFindArray(object, "branch_specification")) {
    ScopedWriteLock list(impl.BranchListLock());
    UserSession* session = UserSession::GetInstance();
    // Entitlements count only with a session token; without one, every branch that reads well is
    // loaded.
    const bool signedIn = session != nullptr && session->HasSessionToken();
    for (rapidjson::SizeType i = 0; i < branches->Size() && !status.Malformed(); ++i) {
      const JsonValue& element = (*branches)[i];
      if (!element.IsObject()) continue;
      // The branch belongs to this loop until AddLoadedBranch takes it, so a refusal below has to
      // delete it.
      Branch* branch = LibNew<Branch>(BranchSpecification());
      if (branch == nullptr) continue;
      ReadBranchState(*branch, element, status);
      const BranchSpecification spec = branch->GetSpecification();
      // The malformed case is tested first because the specification may then be half read. The
      // branch is deleted, and the loop condition ends the walk.
      if (status.Malformed() || (signedIn && !impl.Entitlements().IsEntitledToBranch(spec.project, spec.id))) {
        LibDelete(branch);
        continue;
      }
      impl.AddProduct(spec.project);
      impl.AddLoadedBranch(branch);
      // A branch on build 20 whose current build is 18 asks for both; with 20 in both fields it
      // asks for one. WriteCatalogueJson chooses the trees it writes by the same test.
      if (spec.build != 0) AppendUnique(buildsToRead, spec.build);
      if (spec.current_build_id != 0 && spec.current_build_id != spec.build) {
        AppendUnique(buildsToRead, spec.current_build_id);
      }
    }
    // Sorting once after the loop also covers a walk cut short, so the branches already added are
    // in order.
    impl.SortBranches();
  }
  if (status.Malformed()) return;
  const JsonValue* tree = JsonFindArray(object, "build_tree");
  if (tree == nullptr) return;
  for (rapidjson::SizeType i = 0; i < tree->Size() && !status.Malformed(); ++i) {
    const JsonValue& element = (*tree)[i];
    BuildSpecification spec;
    std::string storage;
    ReadBuildJson(element, spec, storage, status);
    // A build that no kept branch names is skipped, so the builds of a refused branch are not
    // loaded on its account.
    if (status.Malformed() || !Listed(buildsToRead, spec.id)) continue;
    ServerBuild* build = impl.AddBuild(spec, storage, false);
    if (build == nullptr) continue;
    ReadToDeleteFiles(element, *build, version, status);
    // Leaves the loop instead of returning, so the builds already added still get sorted.
    if (status.Malformed()) break;
    bool walked = false;
    // A refused file is recorded without a task; the load goes on.
    ReadBuildTree(impl, element, walked, build, kNoTask, status);
    // For documents before version 12 the depot of each file to delete is looked up afresh. This
    // has to follow ReadBuildTree, which reads the build's files; a lookup that gives 0 leaves the
    // stored depot as it is.
    if (version < 12) {
      for (auto& [file, depot] : build->toDelete) {
        if (uint64_t found = impl.FindDepotForFile(file, spec.id)) depot = found;
      }
    }
  }
  impl.SortBuilds();
}

}  // namespace

// SaveConfigInfo calls this while it holds ProductsLock for reading, so that lock has to admit a
// second read by the same thread.
void WriteCatalogueJson(const ProductManagerImpl& impl, uint64_t productId, JsonWriter& writer) {
  ScopedReadLock products(ProductsLock);
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  ScopedReadLock files(FilesLock);
  ScopedReadLock branchList(impl.BranchListLock());
  writer.StartObject();
  const Product* product = impl.GetProduct(productId);
  // An unknown product still gives a complete document, the empty object.
  if (product == nullptr) {
    writer.EndObject();
    return;
  }
  WriteDependencySet(impl.Dependencies(), product->dependencyIds, writer);
  JsonWriteKey(writer, "product_detail");
  WriteProductDetail(*product, writer);

  struct Listed {
    const Branch* branch;
    BranchSpecification spec;
  };
  // Each specification is copied once, so the sections below agree on the same build numbers.
  // Identifiers without a branch are passed over.
  std::vector<Listed> branches;
  for (uint64_t id : product->branchIds) {
    if (const Branch* branch = impl.GetBranch(id)) branches.push_back({branch, branch->GetSpecification()});
  }
  // The deltas are collected before anything is written, so that "file_diffs" can be left out when
  // there are none. A build being downloaded contributes its deltas here, though its tree is not
  // written below on that ground.
  std::vector<std::pair<uint64_t, ServerFileDelta>> deltas;
  for (const Listed& listed : branches) {
    for (uint64_t build : {listed.spec.build, listed.spec.downloading_build_id}) {
      auto ofBuild = impl.FileDiffs().DeltasOfBuild(build);
      deltas.insert(deltas.end(), std::make_move_iterator(ofBuild.begin()), std::make_move_iterator(ofBuild.end()));
    }
  }
  if (!deltas.empty()) {
    JsonWriteKey(writer, "file_diffs");
    writer.StartObject();
    JsonWriteKey(writer, "file_diff_set");
    writer.StartObject();
    for (const auto& [file, delta] : deltas) {
      JsonWriteIdKey(writer, file);
      WriteFileDelta(delta, writer);
    }
    writer.EndObject();
    writer.EndObject();
  }
  JsonWriteKey(writer, "branch_specification");
  writer.StartArray();
  for (const Listed& listed : branches) WriteBranchJson(*listed.branch, writer);
  writer.EndArray();
  JsonWriteKey(writer, "build_tree");
  writer.StartArray();
  for (const Listed& listed : branches) {
    WriteBuildTree(impl, listed.spec.build, writer);
    // The current build gets its own tree only when it is set and differs from the branch's build:
    // 20 and 18 give two trees, 20 and 20 give one.
    if (listed.spec.current_build_id != 0 && listed.spec.current_build_id != listed.spec.build) {
      WriteBuildTree(impl, listed.spec.current_build_id, writer);
    }
  }
  writer.EndArray();
  writer.EndObject();
}

// The caller must hold the products, builds and depots locks for writing, as LoadConfigInfo does.
// False means malformed; parts read before the fault stay in the catalogue.
bool ReadProductDocument(ProductManagerImpl& impl, const JsonValue& document, JsonReadStatus& status) {
  // Without "product_detail" the identifier stays 0 and the details are looked for in the document
  // itself.
  const JsonValue* detail = JsonFindObject(document, "product_detail");
  uint64_t id = 0;
  if (detail != nullptr) JsonReadId(*detail, "id", id);
  Product* product = impl.AddProduct(id);
  ReadProductDetails(impl, detail != nullptr ? *detail : document, product, kNoTask, status);
  if (status.Malformed()) return false;
  if (product != nullptr && detail != nullptr) ReadProductIdLists(*detail, *product);
  if (JsonHasMember(document, "dependency_set")) {
    // The list is read in full before it is handed over, so a malformed set leaves the
    // dependencies already held alone.
    std::vector<DependencySpecification> dependencies;
    ReadDependencyList(document, dependencies, status);
    if (status.Malformed()) return false;
    impl.Dependencies().SetDependencyList(dependencies, false);
  }
  if (const JsonValue* diffs = JsonFindMember(document, "file_diffs")) {
    ReadFileDiffs(impl.FileDiffs(), *diffs, status);
    if (status.Malformed()) return false;
  }
  // No version is read from a pack document, so it is taken to be of the current one.
  ReadBranchesAndBuilds(impl, document, kInstallStateVersion, status);
  return !status.Malformed();
}

// ---- ProductManagerImpl's install-state members ----

EProductErrorCode ProductManagerImpl::SaveConfigInfo(TaskHandle task) {
  // The work has three stages: the texts are made under the products lock, the digests are
  // computed without a lock, and the pack is written under FilesLock and mSavedMutex. The three
  // vectors run in parallel, one index per product.
  std::vector<uint64_t> products;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<JsonStringBuffer>> texts;
  {
    ScopedReadLock productsLock(ProductsLock);
    for (const Product* product : mProducts) {
      auto text = std::make_unique<JsonStringBuffer>();
      JsonWriter writer(*text);
      WriteCatalogueJson(*this, product->Id(), writer);
      products.push_back(product->Id());
      names.push_back(std::to_string(product->Id()));
      texts.push_back(std::move(text));
    }
  }
  std::vector<std::array<unsigned char, 32>> digests(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The digest covers the closing NUL because the stored entry does too: the text "{}" counts as
    // 3 bytes.
    ComputeSHA256Digest(texts[i]->GetString(), texts[i]->GetSize() + 1, digests[i].data());
  }
  const std::string packName = mPack.GetDataCacheFileName();
  EProductErrorCode code = EProductErrorCode_Success;
  {
    ScopedWriteLock files(FilesLock);
    std::lock_guard<std::mutex> saved(mSavedMutex);
    const bool packExists = mPack.Exists();
    // Without the pack the remembered digests describe nothing on disk. Forgetting them makes
    // every product count as changed, so the new pack is complete.
    if (!packExists) mSavedDigests.clear();
    std::vector<size_t> changed;
    for (size_t i = 0; i < names.size(); ++i) {
      auto known = mSavedDigests.find(products[i]);
      // A product is written when it has no remembered digest or a different one. If one of three
      // products changed, one entry goes to the pack.
      if (known == mSavedDigests.end() || known->second != digests[i]) changed.push_back(i);
    }
    if (packName.empty()) {
      code = EProductErrorCode_FileAccessError;  // no configuration folder yet: nothing is written anywhere
    } else if (!changed.empty() || !packExists) {
      // These arrays borrow from names and texts, which must not change until AddFiles returns. A
      // missing pack leads here even with nothing changed, and AddFiles then gets a count of 0.
      std::vector<const char*> namePointers;
      std::vector<const unsigned char*> datas;
      std::vector<unsigned> sizes;
      for (size_t i : changed) {
        namePointers.push_back(names[i].c_str());
        // The stored text keeps its NUL.
        datas.push_back(reinterpret_cast<const unsigned char*>(texts[i]->GetString()));
        sizes.push_back(static_cast<unsigned>(texts[i]->GetSize() + 1));
      }
      EnsurePrivateFolder(ConfigurationFolder());
      PreparePrivateTemporary(packName);
      TaskHandle context = task;
      code = mPack.AddFiles(static_cast<unsigned>(changed.size()), namePointers.data(), datas.data(), sizes.data(),
                            &context);
      // Digests are remembered only after a successful write; otherwise the next save would take
      // the unsaved products for stored ones.
      if (code == EProductErrorCode_Success) {
        for (size_t i : changed) mSavedDigests[products[i]] = digests[i];
      }
    }
  }
  // The error is recorded after the locks of the write have been released.
  if (code != EProductErrorCode_Success) {
    const std::string info = "Unable to save file " + packName;
    return SetTaskErrorInfo(task, code, 0, SourceFile_InstallState, __LINE__, info.c_str());
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ProductManagerImpl::LoadConfigInfo() {
  const std::string packName = mPack.GetDataCacheFileName();
  const std::string info = "Unable to load file " + packName;
  // A pack that cannot be opened ends the load before a catalogue lock is taken.
  EProductErrorCode code = mPack.Open(nullptr);
  if (code != EProductErrorCode_Success) {
    ReportWithoutTask(code, __LINE__, info);
    return code;
  }
  EProductErrorCode first = EProductErrorCode_Success;
  // Each failure is reported, but the first one becomes the return value and the remaining entries
  // are still tried.
  auto fail = [&](EProductErrorCode failure, unsigned line) {
    ReportWithoutTask(failure, line, info);
    if (first == EProductErrorCode_Success) first = failure;
  };
  // Held until the function returns, so users of these locks never see a half-loaded catalogue.
  ScopedWriteLock products(ProductsLock);
  ScopedWriteLock builds(BuildsLock);
  ScopedWriteLock depots(DepotsLock);
  const unsigned count = mPack.GetNumFiles();
  {
    // A stored file takes some 230 bytes of text: room for them all at once
    // spares the file map its rehashing while it grows.
    uint64_t total = 0;
    // Entries whose size cannot be read add nothing. A total of 2560000 bytes reserves room for
    // 10000 more files, and the cap of 1 << 24, or 16777216, keeps absurd sizes from asking for
    // unbounded memory.
    for (unsigned i = 0; i < count; ++i) {
      unsigned size = 0;
      if (mPack.GetFileUncompressedSize(i, &size)) total += size;
    }
    ScopedWriteLock files(FilesLock);
    ReserveFiles(mFiles.size() + static_cast<size_t>(std::min<uint64_t>(total / 256, 1u << 24)));
  }
  std::vector<char> buffer;
  for (unsigned i = 0; i < count; ++i) {
    unsigned size = 0;
    // The size is checked before the buffer is made, so an oversized entry costs no allocation.
    if (!mPack.GetFileUncompressedSize(i, &size) || size > kMaxStateFileSize) {
      fail(EProductErrorCode_CacheError, __LINE__);
      continue;
    }
    // One byte more than the entry, so the text ends in a NUL even when the
    // stored one is missing; the parse is bounded by the entry's own size.
    buffer.assign(size_t{size} + 1, '\0');
    code = mPack.GetFile(i, reinterpret_cast<unsigned char*>(buffer.data()), size, nullptr);
    if (code != EProductErrorCode_Success) {
      fail(code, __LINE__);
      continue;
    }
    // Parsed in place, the document may point into the buffer. It is declared inside the loop so
    // that it is gone before the buffer is refilled.
    JsonDocument document;
    if (!ParseJsonInPlace(buffer.data(), size, document) || !document.IsObject()) {
      fail(EProductErrorCode_CacheError, __LINE__);
      continue;
    }
    // A fresh status for each entry keeps one malformed document from stopping the next. Such a
    // document is logged but does not change the returned code.
    JsonReadStatus status;
    if (!ReadProductDocument(*this, document, status)) LogMalformed("document in " + packName, status);
  }
  return first;
}

// The sections are read in turn, and each is skipped once the status is malformed. What earlier
// sections added is kept, and one line is logged at the end.
void ProductManagerImpl::ReadCatalogueJson(const JsonValue& data, int version) {
  ScopedWriteLock products(ProductsLock);
  ScopedWriteLock builds(BuildsLock);
  ScopedWriteLock depots(DepotsLock);
  JsonReadStatus status;
  if (const JsonValue* details = JsonFindObject(data, "product_details")) {
    JsonForEachMember(*details, [&](const JsonValue& name, const JsonValue& value) {
      // In this form the product's identifier is the member's name, not an "id" inside the object.
      // Returning false ends the walk over the members.
      uint64_t id = 0;
      if (!JsonNameId(name, id, status)) return false;
      Product* product = AddProduct(id);
      ReadProductDetails(*this, value, product, kNoTask, status);
      if (status.Malformed()) return false;
      if (product != nullptr && value.IsObject()) ReadProductIdLists(value, *product);
      return true;
    });
  }
  if (!status.Malformed()) {
    if (const JsonValue* dependencies = JsonFindMember(data, "product_dependencies")) {
      std::vector<DependencySpecification> list;
      ReadDependencyList(*dependencies, list, status);
      if (!status.Malformed()) mDependencies.SetDependencyList(list, false);
    }
  }
  if (!status.Malformed()) {
    if (const JsonValue* diffs = JsonFindMember(data, "file_diffs")) ReadFileDiffs(mFileDiffs, *diffs, status);
  }
  if (!status.Malformed()) ReadBranchesAndBuilds(*this, data, version, status);
  if (status.Malformed()) LogMalformed("older install state", status);
}

void ProductManagerImpl::LoadOldConfigInfo() {
  const std::string path = ConfigurationFolder() + "rvnprod.dat";
  std::vector<unsigned char> bytes;
  // The last byte of the file is not part of the encrypted text, so a file of one byte or none
  // holds nothing to read. Of 101 bytes, 100 are decrypted.
  if (ReadStateFile(path, kMaxStateFileSize, bytes) != 0 || bytes.size() <= 1) return;
  const uint32_t size = static_cast<uint32_t>(bytes.size() - 1);
  unsigned char key[32], counterStart[32];
  DeriveCacheKey(key, counterStart);
  EProductErrorCode decrypted = DecryptBuffer(bytes.data(), size, key, 32, counterStart, false);
  std::memset(key, 0, sizeof key);
  if (decrypted != EProductErrorCode_Success) return;
  // The spare last byte becomes the NUL that ends the decrypted text.
  bytes[size] = 0;
  JsonDocument document;
  if (!ParseJsonInPlace(reinterpret_cast<char*>(bytes.data()), size, document) || !document.IsObject()) return;
  const JsonValue* version = JsonFindMember(document, "version");
  const JsonValue* data = JsonFindObject(document, "data");
  // Versions 10 to 12 are accepted, and only with a "data" object. Anything else is left unread
  // without a log line, like the other early returns here.
  if (version == nullptr || !version->IsInt() || version->GetInt() < 10 || version->GetInt() > 12 || data == nullptr) {
    return;
  }
  // The version goes along because documents before 12 need their files to delete matched to
  // depots again.
  ReadCatalogueJson(*data, version->GetInt());
}

}  // namespace Rovanel
