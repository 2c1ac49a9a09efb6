/*
 * Decides what the browser gets for each address the page requests. A file address is sought among
 * the built-in files, the page packs and the permitted local folders, and is otherwise refused. A
 * web address is fetched and kept if it is pending, answered from the URL data cache if stored
 * there, or left to the browser. AddCachedUrls makes addresses pending; each fetched answer moves
 * its address into a batch in memory, which is written to the cache pack when nothing is pending
 * any more or at destruction. One mutex guards the pending list, the batch and the use of the
 * cache pack.
 */
#include "CefInternalResourceManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "EncryptedFile.h"
#include "ExtendedErrorCode.h"
#include "Logger.h"
#include "OfflineMode.h"
#include "RVNFile.h"
#include "host/resources/CefInternalResourceHandler.h"
#include "host/resources/EmbeddedPage.h"
#include "host/resources/ResourcePath.h"

using compat::browser::FetchedResource;
using compat::browser::ResourceBody;
using compat::browser::ResourceRequest;
using compat::browser::ResourceResponse;
using Rovanel::EProductErrorCode;
using Rovanel::EProductErrorCode_Success;

// The callback a pack uses to pass its error texts out; the context is the PackErrorContext given
// to that pack call. Null texts become empty strings, and without a context the texts are dropped.
void StorePackError(const char* errorCode, const char* message, void* context) {
  if (context == nullptr) return;
  auto* texts = static_cast<PackErrorContext*>(context);
  texts->first = errorCode != nullptr ? errorCode : "";
  texts->second = message != nullptr ? message : "";
}

namespace {

// The packs of the page's own files, in their look-up order; the URL data
// cache is not one of them.
constexpr EPagePack kPagePackOrder[] = {kPackGameMedia, kPackRating, kPackContent};

// The line numbers that name where each pack failed to open, by pack order.
constexpr int kOpenLines[kPagePackCount] = {152, 162, 172, 182};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path of a file address, percent-decoded; nothing for a NUL or a
// broken escape.
std::optional<std::string> FileUrlPath(const std::string& url) {
  std::string rest = url.substr(std::strlen("file://"));
  if (size_t at = rest.find_first_of("?#"); at != std::string::npos) rest.resize(at);
  // Removes the host but keeps the slash after it. Any other host stays in front, and the result
  // then matches no folder that starts with a slash.
  if (StartsWithNoCase(rest, "localhost/")) rest.erase(0, std::strlen("localhost"));
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Two characters must follow the percent sign; "%4" at the end is broken.
    if (i + 2 >= rest.size()) return std::nullopt;
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    const int high = hex(rest[i + 1]);
    const int low = hex(rest[i + 2]);
    // %00 is refused because C functions would end the name there, and the path checked would
    // differ from the path opened.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding happens before the folder checks, so they
    // see such slashes and dots.
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

// Follows links and removes ".." steps; a file that does not exist has no real path and gives
// nothing.
std::optional<std::string> RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// A stored answer's type lives in an entry of its own: the address and a
// control character that a requested address never holds (the browser
// escapes them), so no request can name it.
std::string TypeEntryOf(const std::string& path) { return path + "\x01type"; }

// The type of a fetched answer: its Content-Type without parameters, when it
// is a plain token of a sane length.
std::string AnswerType(const FetchedResource& fetched) {
  for (const auto& header : fetched.headers) {
    // "content-type" has 12 characters, so the length together with the prefix test makes an exact
    // match.
    if (header.name.size() != 12 || !StartsWithNoCase(header.name, "content-type")) continue;
    // "text/html; charset=utf-8" becomes "text/html"; without a semicolon the whole value is
    // taken.
    std::string type = header.value.substr(0, header.value.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    // CachedMimeType accepts the same 100 characters, so a longer type would be stored but not
    // read back. An empty result makes the answer go by its extension.
    if (type.empty() || type.size() > 100) return {};
    for (char c : type) {
      // Bytes from 128 up are refused whether char is signed or not: they are either negative or
      // above 127.
      if (c <= ' ' || c >= 127) return {};
    }
    return type;
  }
  return {};
}

ResourceResponse Refusal() {
  return ResourceResponse::Respond("text/plain", ResourceBody::FromString("Not found"), 404, "Not Found");
}

// Fetches a registered address through the browser and keeps the answer.
// Only a successful answer is kept; the page gets the fetched response as it
// came (its own status, type and headers); a failed fetch fails the page's
// request and stores nothing, so the address stays pending.
class CefCacheDataRequestHandler {
 public:
  // The callback holds the manager weakly, so a fetch under way does not keep it alive.
  static ResourceResponse Start(std::weak_ptr<CefInternalResourceManager> provider, std::string path) {
    constexpr size_t kMaxPackFileSize = CefInternalResourceManager::kMaxPackFileSize;
    return ResourceResponse::Fetch(
        [provider = std::move(provider), path = std::move(path)](const FetchedResource& fetched) {
          if (!fetched.ok || fetched.status != 200 || fetched.body.size() > kMaxPackFileSize) return;
          // A provider released at shutdown has already saved; a late answer is dropped.
          if (auto alive = provider.lock()) alive->StoreFetchedUrl(path, fetched.body, AnswerType(fetched));
        });
  }
};

}  // namespace

// The manager must be owned by a shared_ptr, because GetResourceResponse passes weak_from_this()
// to the fetch; without such an owner no fetched answer could be stored.
std::shared_ptr<CefInternalResourceManager> CefInternalResourceManager::Create(const std::string& packFolder,
                                                                               Hooks hooks) {
  return std::make_shared<CefInternalResourceManager>(packFolder, std::move(hooks));
}

CefInternalResourceManager::CefInternalResourceManager(const std::string& packFolder, Hooks hooks)
    : hooks_(std::move(hooks)) {
  // ServeLocalFile expects the slash right after the folder name, so "/opt/data/" is shortened to
  // "/opt/data".
  for (auto& folder : hooks_.localFolders) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  }
  for (size_t i = 0; i < kPagePackCount; ++i) {
    const PagePackInfo& info = kPagePacks[i];
    std::string file = packFolder.empty() ? info.fileName : packFolder + "/" + info.fileName;
    packs_.push_back(std::unique_ptr<Pack>(new Pack{Rovanel::RVNFile::DataCache(file.c_str(), StorePackError), &info}));
    AesKey key{}, counter{};
    ParseAesKey(info.keyHex, key);
    ParseAesKey(info.counterStartHex, counter);
    Pack& pack = *packs_.back();
    pack.cache.SetKeys(key.data(), counter.data());
    PackErrorContext context;
    const EProductErrorCode opened = pack.cache.Open(&context);
    // A pack that fails to open is reported and stays in packs_. Construction goes on, and the
    // other packs keep their positions.
    if (opened != EProductErrorCode_Success) {
      ReportLauncherFailure(hooks_.telemetry, std::string("Unable to open file ") + info.fileName,
                            static_cast<int>(opened), 0, info.component, 2, kOpenLines[i], context.first,
                            context.second);
    }
  }
}

// Writes the answers that arrived while other addresses were still pending; they would be lost
// otherwise. This can call the markUrlsCached hook, so whatever that hook uses must still exist.
CefInternalResourceManager::~CefInternalResourceManager() { SaveFetchedUrls(); }

ResourceResponse CefInternalResourceManager::GetResourceResponse(const ResourceRequest& request) try {
  // Reading the flag while it is set asks the connection monitor for a re-test.
  const bool offline = hooks_.offline != nullptr && hooks_.offline->IsInOfflineMode();
  if (StartsWithNoCase(request.url, "file:")) return PageFileResponse(request.url);

  // Web addresses: the URL data cache, by scheme, host and path.
  const std::string key = CacheKeyOfUrl(request.url);
  if (key.empty()) return ResourceResponse::Default();
  // Pending comes before stored, so a newly registered address is fetched again even if an older
  // answer exists. In offline mode the fetch is skipped and the older answer is used.
  if (!offline && IsUrlPending(key)) return CefCacheDataRequestHandler::Start(weak_from_this(), key);
  if (auto stored = ReadCachedUrl(key)) {
    CefInternalResourceHandler handler(stored->mimeType.empty() ? GetMimeType(key) : stored->mimeType,
                                       hooks_.telemetry);
    handler.SetData(stored->file.source, std::move(stored->file.bytes));
    return handler.TakeResponse();
  }
  return ResourceResponse::Default();
} catch (...) {
  // Called from the browser host's thread: nothing may escape.
  Rovanel::Logger::Log("Resource Manager", "A page resource was cancelled: its answer could not be made",
                       Rovanel::Logger::Warning);
  return ResourceResponse::Cancel();
}

ResourceResponse CefInternalResourceManager::PageFileResponse(const std::string& url) {
  // The page's own files have no host; the cache never answers a file address.
  if (StartsWithNoCase(url, "file:///")) {
    const std::string path = NormaliseResourceUrl(url);
    // A file that is found here but cannot be loaded does not end the request: the local folders
    // are still tried.
    if (FindEmbeddedFileOrIndex(path) || HasPackFile(path)) {
      CefInternalResourceHandler handler(GetMimeType(path), hooks_.telemetry);
      if (LoadResource(path, handler)) return handler.TakeResponse();
    }
  }
  if (auto local = ServeLocalFile(url, GetMimeType(NormaliseResourceUrl(url)))) return std::move(*local);
  // The browser would read any file of the machine for a file address.
  Rovanel::Logger::Log(("Refused page resource " + url).c_str(), Rovanel::Logger::Warning);
  return Refusal();
}

// Gives a file only from one of the local folders. The first folder whose name matches decides: a
// failed check after that ends the search without trying the others.
std::optional<ResourceResponse> CefInternalResourceManager::ServeLocalFile(const std::string& url,
                                                                           const std::string& mime) {
  const auto path = FileUrlPath(url);
  if (!path) return std::nullopt;
  for (const std::string& folder : hooks_.localFolders) {
    // The slash test keeps neighbours apart: for the folder "/opt/data", the path
    // "/opt/database/x" has the same start but a "b" where the slash must be.
    if (folder.empty() || path->size() <= folder.size() + 1 || path->compare(0, folder.size(), folder) != 0 ||
        (*path)[folder.size()] != '/') {
      continue;
    }
    std::string joined;
    if (Rovanel::RVNFile::JoinCheckedPath(folder, path->substr(folder.size() + 1), joined) != 0) return std::nullopt;
    // A link inside the folder must not lead out of it.
    const auto realFolder = RealPath(folder);
    // Folder and file are both resolved, since the folder may itself be reached through a link and
    // a comparison with its unresolved name would then refuse its own files.
    const auto realFile = RealPath(joined);
    if (!realFolder || !realFile || realFile->compare(0, realFolder->size() + 1, *realFolder + "/") != 0) {
      return std::nullopt;
    }
    struct stat info {};
    // Directories, pipes and devices are excluded; opening or reading a pipe could block the
    // thread.
    if (stat(realFile->c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > kMaxLocalFileSize) {
      return std::nullopt;
    }
    // The limit is passed again because the file can change after its size was checked.
    std::vector<unsigned char> bytes = ReadWholeFile(*realFile, kMaxLocalFileSize);
    if (!bytes.empty()) bytes.pop_back();  // the text terminator ReadWholeFile adds
    return ResourceResponse::Respond(mime, ResourceBody::FromBytes(std::move(bytes)));
  }
  return std::nullopt;
}

// The built-in files are known only by the digest of their path, so the path must match to the
// byte, in the form NormaliseResourceUrl gives. The returned index also selects the file's offset
// and size in the tables LoadResource uses.
std::optional<size_t> CefInternalResourceManager::FindEmbeddedFile(const std::string& path) const {
  unsigned char digest[16];
  // The digest function takes an unsigned length, so a longer path is turned away before the cast
  // could shorten it.
  if (path.size() >= UINT_MAX ||
      !Rovanel::CalculateSHA128(reinterpret_cast<const unsigned char*>(path.data()), static_cast<unsigned>(path.size()),
                                digest, sizeof(digest))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (std::memcmp(kEmbeddedDigests[i], digest, sizeof(digest)) == 0) return i;
  }
  return std::nullopt;
}

std::optional<size_t> CefInternalResourceManager::FindEmbeddedFileOrIndex(const std::string& path) const {
  // A path with a dot or "http" is looked up as it stands. Others are first taken as a folder:
  // "shop" tries "shop/index.html", "shop/index.htm" and "shop/index.php", then "shop" itself.
  if (path.find('.') != std::string::npos || path.find("http") != std::string::npos) return FindEmbeddedFile(path);
  std::string folder = path;
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  for (const char* index : {"index.html", "index.htm", "index.php"}) {
    if (auto found = FindEmbeddedFile(folder + index)) return found;
  }
  return FindEmbeddedFile(path);
}

bool CefInternalResourceManager::HasPackFile(const std::string& path) {
  for (EPagePack which : kPagePackOrder) {
    if (PackOf(which).cache.HasFile(path.c_str(), nullptr)) return true;
  }
  return false;
}

// Returns nothing both for a name the pack lacks and for a failed read, but only the failed read
// is reported.
std::optional<CefInternalResourceManager::PackFile> CefInternalResourceManager::ReadPackFile(Pack& pack,
                                                                                             const std::string& path) {
  unsigned size = 0;
  if (!pack.cache.HasFile(path.c_str(), &size)) return std::nullopt;
  PackErrorContext context;
  // Set in advance for the branch that reads nothing: an oversized file keeps this code and is
  // reported like any other failure.
  EProductErrorCode code = Rovanel::EProductErrorCode_OutOfMemory;
  std::vector<unsigned char> bytes;
  // The size comes from the pack, so it is checked before memory of that size is requested.
  if (size <= kMaxPackFileSize) {
    bytes.resize(size);
    code = pack.cache.GetFile(path.c_str(), bytes.data(), size, &context);
  } else {
    context.second = "File " + path + " is larger than " + std::to_string(kMaxPackFileSize) + " bytes";
  }
  if (code != EProductErrorCode_Success) {
    ReportLauncherFailure(hooks_.telemetry, "Unable to get file " + path + " from file " + pack.info->fileName,
                          static_cast<int>(code), 0, pack.info->component, 2, 352, context.first, context.second);
    return std::nullopt;
  }
  return PackFile{std::move(bytes), pack.info->component};
}

std::optional<CefInternalResourceManager::PackFile> CefInternalResourceManager::ReadFromPacks(const std::string& path) {
  // A pack that holds the name but cannot read it does not end the search.
  for (EPagePack which : kPagePackOrder) {
    if (auto file = ReadPackFile(PackOf(which), path)) return file;
  }
  return std::nullopt;
}

// The caller must hold mutex_. It is not taken here because the callers already have it and a
// std::mutex cannot be locked twice by one thread.
std::optional<std::string> CefInternalResourceManager::StoredEntryOf(const std::string& key) {
  if (key.empty()) return std::nullopt;
  Rovanel::RVNFile::DataCache& cache = PackOf(kPackCacheData).cache;
  if (cache.HasFile(key.c_str(), nullptr)) return key;
  // Kept before the keys had their scheme: still the same web address's answer.
  const std::string legacy = LegacyCacheKey(key);
  if (cache.HasFile(legacy.c_str(), nullptr)) return legacy;
  return std::nullopt;
}

std::optional<CefInternalResourceManager::CachedAnswer> CefInternalResourceManager::ReadCachedUrl(
    const std::string& key) {
  // Held over the search, the bytes and the type, so a save or delete cannot come in between and
  // pair the bytes with another answer's type.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = StoredEntryOf(key);
  if (!entry) return std::nullopt;
  auto file = ReadPackFile(PackOf(kPackCacheData), *entry);
  if (!file) return std::nullopt;
  return CachedAnswer{std::move(*file), CachedMimeType(*entry).value_or("")};
}

bool CefInternalResourceManager::LoadResource(const std::string& path, CefInternalResourceHandler& handler) {
  // Built-in files come first, so a pack cannot replace one by holding the same name. Their bytes
  // are passed by address and not copied.
  if (auto index = FindEmbeddedFileOrIndex(path)) {
    handler.SetData(kEmbeddedSource, EmbeddedPageData() + kEmbeddedOffsets[*index], kEmbeddedSizes[*index]);
    return true;
  }
  if (!HasPackFile(path)) return false;
  auto file = ReadFromPacks(path);
  if (!file) return false;
  handler.SetData(file->source, std::move(file->bytes));
  return true;
}

std::optional<std::vector<unsigned char>> CefInternalResourceManager::GetFileData(const std::string& path) {
  auto file = ReadFromPacks(path);
  if (!file) return std::nullopt;
  // The move is written out because a member of a local object is not moved by itself on return.
  return std::move(file->bytes);
}

bool CefInternalResourceManager::HasRatingFile(const std::string& name) {
  return PackOf(kPackRating).cache.HasFile(name.c_str(), nullptr);
}

void CefInternalResourceManager::AddCachedUrls(const std::vector<std::string>& keys) {
  // An address that is not a web address has no key and is never cached.
  std::vector<std::string> addresses;
  for (const std::string& key : keys) {
    if (!key.empty()) addresses.push_back(key);
  }
  std::vector<std::string> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingUrls_.empty()) {
      pendingUrls_ = addresses;
    } else {
      // Adds only what is new: with a and b pending, adding b and c leaves a, b, c.
      for (const std::string& address : addresses) {
        if (std::find(pendingUrls_.begin(), pendingUrls_.end(), address) == pendingUrls_.end()) {
          pendingUrls_.push_back(address);
        }
      }
    }
    // Copied under the lock so that the hook below can run without it; a hook that calls back into
    // the manager would otherwise deadlock. It receives the whole pending list, not only the
    // additions.
    pending = pendingUrls_;
  }
  if (hooks_.addCachedUrls) hooks_.addCachedUrls(pending);
}

// The answer can be out of date once the lock is released, so two requests may both fetch one
// address; StoreFetchedUrl keeps only the first.
bool CefInternalResourceManager::IsUrlPending(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(pendingUrls_.begin(), pendingUrls_.end(), path) != pendingUrls_.end();
}

// The results stand in the order of the addresses, with false for an empty key. One lock covers
// the whole list, so it describes a single state of the cache.
std::vector<bool> CefInternalResourceManager::AreUrlsCached(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<bool> cached;
  cached.reserve(addresses.size());
  for (const std::string& address : addresses) cached.push_back(StoredEntryOf(address).has_value());
  return cached;
}

void CefInternalResourceManager::DeleteCachedUrls(const std::vector<std::string>& keys) {
  // An address goes with the entry it may still have under its old name.
  std::vector<std::string> addresses;
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    addresses.push_back(key);
    if (const std::string legacy = LegacyCacheKey(key); legacy != key) addresses.push_back(legacy);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& address : addresses) {
      // With the address no longer pending, StoreFetchedUrl drops the answer of a fetch that is
      // still under way.
      pendingUrls_.erase(std::remove(pendingUrls_.begin(), pendingUrls_.end(), address), pendingUrls_.end());
    }
    if (!addresses.empty()) {
      std::vector<std::string> typeEntries;
      // Both string lists must be complete before pointers into them are collected, since a
      // growing vector moves its strings.
      for (const std::string& address : addresses) typeEntries.push_back(TypeEntryOf(address));
      std::vector<const char*> names;
      for (const std::string& address : addresses) names.push_back(address.c_str());
      for (const std::string& entry : typeEntries) names.push_back(entry.c_str());
      // A null pointer with size 0 asks the pack to drop the entry. One address with a different
      // old name gives four names: the two addresses and their two type entries.
      std::vector<const unsigned char*> datas(names.size(), nullptr);
      std::vector<unsigned> sizes(names.size(), 0);
      PackErrorContext context;
      const EProductErrorCode code =
          PackOf(kPackCacheData)
              .cache.AddFiles(static_cast<unsigned>(names.size()), names.data(), datas.data(), sizes.data(), &context);
      if (code != EProductErrorCode_Success) {
        ReportLauncherFailure(hooks_.telemetry,
                              std::string("Unable to delete cache data from ") + kPagePacks[kPackCacheData].fileName,
                              static_cast<int>(code), 0, 13, 2, 464, context.first, context.second);
      }
    }
  }
  // Runs after the lock is released; the list includes the old names.
  if (hooks_.removeCachedUrls) hooks_.removeCachedUrls(addresses);
}

void CefInternalResourceManager::StoreFetchedUrl(const std::string& path, std::string body,
                                                 const std::string& mimeType) {
  bool emptied = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = std::find(pendingUrls_.begin(), pendingUrls_.end(), path);
    // Fetched twice: the first answer read to its end is the one kept.
    if (at == pendingUrls_.end()) return;
    pendingUrls_.erase(at);
    fetchedItems_.push_back({path, std::move(body), mimeType});
    // Noted under the lock but acted on after it, because SaveFetchedUrls takes the same mutex.
    // With a and b pending, the answer for a waits in memory and the one for b writes both.
    emptied = pendingUrls_.empty();
  }
  if (emptied) SaveFetchedUrls();
}

void CefInternalResourceManager::SaveFetchedUrls() {
  std::vector<std::string> stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The usual case at destruction when the last batch has already been written.
    if (fetchedItems_.empty()) return;
    std::vector<std::string> typeEntries;
    // Filled completely first, because the names below keep pointers into these strings.
    for (const auto& item : fetchedItems_) typeEntries.push_back(TypeEntryOf(item.path));
    std::vector<const char*> names;
    std::vector<const unsigned char*> datas;
    std::vector<unsigned> sizes;
    // Each answer takes two neighbouring entries, body then type, so three answers make six names.
    // Both go to the pack in one call.
    for (size_t i = 0; i < fetchedItems_.size(); ++i) {
      const FetchedItem& item = fetchedItems_[i];
      names.push_back(item.path.c_str());
      datas.push_back(reinterpret_cast<const unsigned char*>(item.body.data()));
      // The limit keeps a huge length from wrapping to a small one in the cast.
      sizes.push_back(static_cast<unsigned>(std::min<size_t>(item.body.size(), UINT_MAX)));
      // An answer without a type drops an older one; it is then served by its extension.
      names.push_back(typeEntries[i].c_str());
      datas.push_back(item.mimeType.empty() ? nullptr : reinterpret_cast<const unsigned char*>(item.mimeType.data()));
      sizes.push_back(static_cast<unsigned>(item.mimeType.size()));
    }
    PackErrorContext context;
    const EProductErrorCode code =
        PackOf(kPackCacheData)
            .cache.AddFiles(static_cast<unsigned>(names.size()), names.data(), datas.data(), sizes.data(), &context);
    if (code == EProductErrorCode_Success) {
      // Copied now, because the batch is cleared before the hook runs.
      for (const auto& item : fetchedItems_) stored.push_back(item.path);
    } else {
      ReportLauncherFailure(hooks_.telemetry,
                            std::string("Unable to save cache data from ") + kPagePacks[kPackCacheData].fileName,
                            static_cast<int>(code), 0, 14, 2, 523, context.first, context.second);
    }
    // Cleared after a failure too, so the same batch is not tried again at the next save.
    fetchedItems_.clear();
  }
  // Only what is really in the pack is recorded as stored.
  if (!stored.empty() && hooks_.markUrlsCached) hooks_.markUrlsCached(stored);
}

// The caller holds mutex_. Any failure only means that the type is unknown and the extension
// decides, so it is not reported.
std::optional<std::string> CefInternalResourceManager::CachedMimeType(const std::string& entryName) {
  Rovanel::RVNFile::DataCache& cache = PackOf(kPackCacheData).cache;
  const std::string entry = TypeEntryOf(entryName);
  unsigned size = 0;
  if (!cache.HasFile(entry.c_str(), &size) || size == 0 || size > 100) return std::nullopt;
  // Given its full length first, since GetFile writes straight into the string's buffer.
  std::string type(size, '\0');
  PackErrorContext context;
  if (cache.GetFile(entry.c_str(), reinterpret_cast<unsigned char*>(type.data()), size, &context) !=
      EProductErrorCode_Success) {
    return std::nullopt;
  }
  return type;
}
