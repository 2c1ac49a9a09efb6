/*
 * Holds the catalogue's side records in memory and tidies its folders and reply buffers. Lookups
 * copy records out under a read lock, so a caller gets no reference into a store, and changes hold
 * the write lock from start to finish. The two list stores share one merge rule that keeps ids
 * unique, and their lookups rely on it by stopping at the first matching id. File deltas are keyed
 * by file and carry the target build and depot that the bulk deletions later match on. Pruning
 * first checks a folder's path as text, then climbs from it one parent at a time.
 */
#include "catalogue/SideStores.h"

#include <cstring>

#include "Platform.h"
#include "catalogue/ProductManagerImpl.h"
#include "tasks/CatalogueLocks.h"

namespace Rovanel {
namespace {

// The shared rule of the dependency and destination-server lists.
template <typename Record>
void MergeList(std::vector<Record>& store, const std::vector<Record>& incoming, bool replace) {
  if (incoming.empty()) return;
  if (!replace && !store.empty()) return;
  // The search covers records appended earlier in this same call, so a repeated id never yields
  // two entries. For incoming records A and B that both have id 7 and an empty store, A stays
  // without replace, while B overwrites A with replace.
  for (const Record& record : incoming) {
    bool found = false;
    for (Record& existing : store) {
      if (existing.id == record.id) {
        if (replace) existing = record;
        found = true;
        break;
      }
    }
    if (!found) store.push_back(record);
  }
}

}  // namespace

// ---- dependencies ----

void DependencyStore::SetDependencyList(const std::vector<DependencySpecification>& list, bool replace) {
  ScopedWriteLock lock(mLock);
  MergeList(mList, list, replace);
}

bool DependencyStore::Matches(uint64_t id, EDepotPlatform platform, EDepotArchitecture architecture,
                              DependencySpecification* out) const {
  ScopedReadLock lock(mLock);
  for (const DependencySpecification& record : mList) {
    if (record.id != id) continue;
    if ((record.platform == Platform_All || record.platform == platform) &&
        (record.architecture == Architecture_All || record.architecture == architecture)) {
      if (out != nullptr) *out = record;
      return true;
    }
    // Ids are unique in the list, so once the id has matched, a wrong platform or architecture
    // settles the answer and no later record could fit.
    return false;
  }
  return false;
}

// Unlike Matches, this ignores platform and architecture. On a miss, out keeps its old contents.
bool DependencyStore::Get(uint64_t id, DependencySpecification& out) const {
  ScopedReadLock lock(mLock);
  for (const DependencySpecification& record : mList) {
    if (record.id == id) {
      out = record;
      return true;
    }
  }
  return false;
}

std::vector<DependencySpecification> DependencyStore::List() const {
  ScopedReadLock lock(mLock);
  return mList;
}

bool DependencyStore::Empty() const {
  ScopedReadLock lock(mLock);
  return mList.empty();
}

void DependencyStore::Clear() {
  ScopedWriteLock lock(mLock);
  mList.clear();
}

// ---- file deltas ----

void FileDiffStore::SetDiffList(const std::vector<uint64_t>& files, std::vector<ServerFileDelta>& deltas) {
  // The catalogue-wide locks come before the store's own. They stay held while the owner looks up
  // depots, so builds and depots cannot change between the lookup and the storing.
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  ScopedWriteLock lock(mLock);
  const size_t count = files.size() < deltas.size() ? files.size() : deltas.size();
  for (size_t i = 0; i < count; ++i) {
    // The depot must be set before the copy into the map, because DeleteDepotDiffs finds entries
    // by the stored toDepot.
    deltas[i].toDepot = mOwner.FindDepotForFile(files[i], deltas[i].toBuild);
    mDeltas[files[i]] = deltas[i];
  }
}

// A null out turns this into a plain test for presence.
bool FileDiffStore::GetFileDiff(uint64_t file, ServerFileDelta* out) const {
  ScopedReadLock lock(mLock);
  auto found = mDeltas.find(file);
  if (found == mDeltas.end()) return false;
  if (out != nullptr) *out = found->second;
  return true;
}

void FileDiffStore::RemoveFileDiff(uint64_t file) {
  ScopedWriteLock lock(mLock);
  mDeltas.erase(file);
}

void FileDiffStore::DeleteBuildDiffs(uint64_t build) {
  ScopedWriteLock lock(mLock);
  // The map is keyed by file, so finding a build's deltas means visiting every entry.
  std::erase_if(mDeltas, [&](const auto& entry) { return entry.second.toBuild == build; });
}

void FileDiffStore::DeleteDepotDiffs(uint64_t depot) {
  ScopedWriteLock lock(mLock);
  std::erase_if(mDeltas, [&](const auto& entry) { return entry.second.toDepot == depot; });
}

std::vector<std::pair<uint64_t, ServerFileDelta>> FileDiffStore::DeltasOfBuild(uint64_t build) const {
  std::vector<std::pair<uint64_t, ServerFileDelta>> out;
  ScopedReadLock lock(mLock);
  for (const auto& [file, delta] : mDeltas) {
    if (delta.toBuild == build) out.emplace_back(file, delta);
  }
  return out;
}

// No depot is looked up here: toDepot stays as the given delta carries it. If a file appears
// twice, the later delta wins.
void FileDiffStore::Store(std::vector<std::pair<uint64_t, ServerFileDelta>> deltas) {
  ScopedWriteLock lock(mLock);
  for (auto& [file, delta] : deltas) mDeltas[file] = std::move(delta);
}

size_t FileDiffStore::Size() const {
  ScopedReadLock lock(mLock);
  return mDeltas.size();
}

void FileDiffStore::Clear() {
  ScopedWriteLock lock(mLock);
  mDeltas.clear();
}

// ---- destination servers ----

void DestinationServerStore::SetDestinationServerList(const std::vector<DestinationServer>& list, bool replace) {
  ScopedWriteLock lock(mLock);
  MergeList(mList, list, replace);
}

bool DestinationServerStore::GetDestinationServer(uint64_t id, DestinationServer& out) const {
  ScopedReadLock lock(mLock);
  for (const DestinationServer& record : mList) {
    if (record.id == id) {
      out = record;
      return true;
    }
  }
  return false;
}

size_t DestinationServerStore::Size() const {
  ScopedReadLock lock(mLock);
  return mList.size();
}

void DestinationServerStore::Clear() {
  ScopedWriteLock lock(mLock);
  mList.clear();
}

// ---- utilities ----

void IntermediateFolder::Set(const char* folder) {
  if (folder == nullptr) return;
  std::string text(folder);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // The empty test has to come first, since back() on an empty string is undefined. For example,
  // "C:\tmp" ends up as "C:/tmp/", and "C:/tmp/" stays unchanged.
  if (text.empty() || text.back() != '/') text.push_back('/');
  std::lock_guard<std::mutex> lock(mMutex);
  mFolder = std::move(text);
}

std::string IntermediateFolder::Get() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFolder;
}

void AssignReplyBytes(std::vector<unsigned char>& buffer, const void* data, size_t size) {
  buffer.resize(size);
  // A size of 0 leaves the buffer empty, which CopyReplyBytes then reports as false.
  if (size != 0 && data != nullptr) std::memcpy(buffer.data(), data, size);
}

bool CopyReplyBytes(const std::vector<unsigned char>& buffer, void* out, size_t outSize) {
  // A larger destination is accepted; the bytes past the buffer's size are left untouched.
  if (out == nullptr || buffer.empty() || outSize < buffer.size()) return false;
  std::memcpy(out, buffer.data(), buffer.size());
  return true;
}

namespace {

// Stops at one character so that "/" survives as the file system root; "/a//" becomes "/a".
std::string WithoutTrailingSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Strictly below the root, with no part that could lead back out of it.
bool StrictlyInside(const std::string& folder, const std::string& root) {
  if (root.empty()) return false;
  // The closing slash keeps siblings out: with root "/data/a", the folder "/data/ab" does not
  // match "/data/a/". A root of "/" already ends in one, and "//" would match no ordinary path.
  const std::string prefix = root == "/" ? root : root + "/";
  if (folder.size() <= prefix.size() || folder.compare(0, prefix.size(), prefix) != 0) return false;
  size_t start = prefix.size();
  // Checks each part below the root. With root "/s", the folder "/s/a/../b" passes "a" and fails
  // at "..". After the last part, start becomes size + 1, which ends the loop.
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    std::string_view part(folder.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

void PruneEmptyFolders(const std::vector<std::string>& folders, const std::string& root) {
  const std::string top = WithoutTrailingSlashes(root);
  for (const std::string& given : folders) {
    std::string folder = WithoutTrailingSlashes(given);
    if (!StrictlyInside(folder, top)) continue;
    // StrictlyInside guarantees that cutting parts off the end arrives exactly at top: for top
    // "/s", "/s/a/b" goes to "/s/a" and then "/s", where the loop stops before deleting it.
    while (folder != top) {
      if (PlatformDeleteDirectory(folder.c_str(), false) != 0) break;
      size_t slash = folder.find_last_of('/');
      if (slash == std::string::npos) break;
      // When the only slash is the leading one, it is kept, so "/a" becomes "/" and can equal a
      // top of "/" instead of turning into an empty string.
      folder.resize(slash == 0 ? 1 : slash);
    }
  }
}

}  // namespace Rovanel
