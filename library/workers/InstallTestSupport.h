#pragma once
// Shared by the install and uninstall tests: a started library whose
// catalogue holds an installed old build and a downloaded new one, set up on
// disk the way a finished download leaves them: the old build's files in the
// game folder, each new whole file decoded in its depot's "tmp" folder, each
// patched file as a kept patch file beside them with its delta in the
// catalogue, the depots and files marked for installation and the branch's
// download filters set.

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/LibraryTestSupport.h"
#include "files/ContentHash.h"
#include "files/FileHashCache.h"
#include "vcdiff/Encoder.h"

namespace Rovanel::testing {

namespace fs = std::filesystem;

constexpr uint64_t kProduct = 7;
constexpr uint64_t kBranch = 71;
constexpr uint64_t kOldBuild = 600;
constexpr uint64_t kNewBuild = 700;
constexpr uint64_t kOldDepot = 6000;
constexpr uint64_t kNewDepot = 7000;
// Small patch windows, so that every patch has several blocks.
constexpr uint32_t kPatchWindow = 64;

// What a task's callback saw, with the task's error texts read inside it.
struct TaskEnd {
  testing_tasks::CallbackLog log;
  std::string errors;
  uint64_t processed = 0, total = 0;

  static void Record(unsigned handle, EProductErrorCode result, void* self) {
    auto* end = static_cast<TaskEnd*>(self);
    end->errors.clear();
    for (const std::string& error : testing_tasks::TaskErrorTexts(handle)) end->errors += error + "\n";
    end->processed = ProductManager::sInstance->GetProgressBytes(handle);
    end->total = ProductManager::sInstance->GetTotalSize(handle);
    testing_tasks::CallbackLog::Record(handle, result, &end->log);
  }
  EProductErrorCode Wait() { return log.WaitForResult(); }
};

inline std::string Sha(const std::string& content) { return SHA224HexOf(content.data(), content.size()); }

// Every file under the folder, by path relative to it, with its content.
inline std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = ReadAll(entry.path().string());
  }
  return out;
}

// A text of the given length that differs from seed to seed.
inline std::string Content(const std::string& seed, size_t length) {
  std::string out;
  for (size_t i = 0; out.size() < length; ++i) out += seed + ":" + std::to_string(i * 7 % 13) + ";";
  out.resize(length);
  return out;
}

// Writes the local patch file that turns old into content, one VCDIFF block
// per window, and gives the delta record that a download keeps for it.
inline ServerFileDelta WriteKeptPatch(const std::string& path, const std::string& old, const std::string& content,
                                      uint64_t from) {
  std::vector<std::string> blocks;
  const size_t longest = std::max(old.size(), content.size());
  for (size_t start = 0; start == 0 || start < longest; start += kPatchWindow) {
    const std::string dictionary = start < old.size() ? old.substr(start, kPatchWindow) : "";
    const std::string target = start < content.size() ? content.substr(start, kPatchWindow) : "";
    std::string delta;
    vcdiff::EncoderOptions options;
    options.checksum = true;
    vcdiff::Encoder::EncodeAll(reinterpret_cast<const uint8_t*>(dictionary.data()), dictionary.size(),
                               reinterpret_cast<const uint8_t*>(target.data()), target.size(), delta, options);
    blocks.push_back(delta);
  }
  std::string file = "CFD\1";
  auto put = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file += static_cast<char>(value >> (8 * i));
  };
  put(blocks.size(), 4);
  std::string body;
  ServerFileDelta delta;
  for (const std::string& block : blocks) {
    put(block.size(), 8);
    body += block;
    delta.uncompressedBlocks.push_back(block.size());
  }
  file += body;
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << file;
  delta.fromFile = from;
  delta.storageKey = "key";
  delta.blockCount = static_cast<uint32_t>(blocks.size());
  delta.sha = Sha(body);
  delta.serverBlockSize = kPatchWindow;
  delta.uncompressedSize = body.size();
  delta.toBuild = kNewBuild;
  delta.toDepot = kNewDepot;
  return delta;
}

class InstallFixture : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Manager().SetIntermediateProductDir((mFolder / "inter").c_str());
    Manager().SetTCSUrl(mSim->Url().c_str());
    mGame = mFolder / "game/";
    fs::create_directories(mGame);
    AddProduct(kProduct, "Seven");
    mOld = AddBuild(kOldBuild, kProduct);
    mNew = AddBuild(kNewBuild, kProduct);
    AddDepot(kOldDepot, mOld, 0);
    AddDepot(kNewDepot, mNew, 0);
    SetDepot(kOldDepot, [&](ServerDepot& d) {
      d.basePath = mGame;
      d.specification.current_build_id = kOldBuild;
    });
    SetDepot(kNewDepot, [&](ServerDepot& d) {
      d.basePath = mGame;
      d.pendingInstall = true;
      d.markInstallCompletion = true;
    });
    AddBranchRecord(kBranch, kOldBuild, kNewBuild);
  }

  // The branch: its assigned build is the new one, being downloaded over the
  // installed old one, with the download's filters set.
  Branch* AddBranchRecord(uint64_t id, uint64_t current, uint64_t downloading) {
    Branch* record = AddBranch(id, kProduct, kNewBuild, current);
    record->Write([&](BranchState& state) {
      state.specification.downloading_build_id = downloading;
      state.specification.current.Set(Architecture_64bit, Platform_Windows, Language_English, Region_Europe);
      return 0;
    });
    if (downloading != 0) record->SetDownloadFilters(Architecture_32bit, Platform_Windows, 1, Region_Europe);
    return record;
  }

  template <typename F>
  void SetDepot(uint64_t id, F&& f) {
    ScopedWriteLock lock(DepotsLock);
    f(*Impl().GetDepot(id));
  }

  std::string Tmp(uint64_t depot) { return mFolder / ("inter/" + std::to_string(depot) + "/tmp/"); }

  ServerFile* Record(uint64_t depot, uint64_t id, const std::string& name, const std::string& content) {
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    return Impl().AddOrUpdateFile(depot, id, Sha(content).c_str(), name.c_str(), content.size(), 1, false, 8);
  }
  // A file of the installed build, on disk.
  void OldFile(uint64_t id, const std::string& name, const std::string& content) {
    Record(kOldDepot, id, name, content);
    mFolder.Write("game/" + name, content);
    mOldContent[id] = content;
  }
  // A new file downloaded whole into the depot's "tmp" folder.
  void WholeFile(uint64_t id, const std::string& name, const std::string& content, uint64_t depot = kNewDepot) {
    Record(depot, id, name, content)->pendingInstall = true;
    mFolder.Write("inter/" + std::to_string(depot) + "/tmp/" + name, content);
  }
  // A new file fetched as a patch against an installed file: the kept patch
  // file holds one VCDIFF block per window of the from-file.
  void PatchedFile(uint64_t id, const std::string& name, const std::string& content, uint64_t from,
                   const char* patchDigest = nullptr) {
    Record(kNewDepot, id, name, content)->pendingInstall = true;
    ServerFileDelta delta = WriteKeptPatch(mFolder / ("inter/7000/tmp/" + name + "_diff_" + std::to_string(id)),
                                           mOldContent.at(from), content, from);
    if (patchDigest != nullptr) delta.sha = patchDigest;
    Impl().FileDiffs().Store({{id, delta}});
  }
  void DeletedByNewBuild(uint64_t file) {
    ScopedWriteLock lock(BuildsLock);
    mNew->AddToDelete(file, 0);
  }

  BranchSpecification BranchSpec(uint64_t id = kBranch) {
    BranchSpecification spec;
    Manager().GetBranchSpecification(id, spec);
    return spec;
  }
  bool HasFileSha(const std::string& path) {
    return Impl().WithFileHashCache(
        [&](FileHashCache& cache) { return cache.Records().count(FileHashCache::KeyOf(path)) != 0; });
  }

  EProductErrorCode RunInstall(TaskEnd& end, uint64_t branch = kBranch) {
    TaskHandle handle = kNoTask;
    EXPECT_EQ(Manager().InstallBranch(branch, handle, &TaskEnd::Record, &end, kProduct), EProductErrorCode_Success);
    mHandle = handle;
    return end.Wait();
  }

  std::string mGame;
  ServerBuild* mOld = nullptr;
  ServerBuild* mNew = nullptr;
  std::map<uint64_t, std::string> mOldContent;
  TaskHandle mHandle = kNoTask;
};

}  // namespace Rovanel::testing
