#pragma once
// The page's resource provider. Every resource request of the browser comes
// here first (on the browser host's IO thread). File addresses are answered
// from the four files built into the program, from the page's packs beside it
// ("gamemedia.dch", "rating.dch", "content.dch", each with its own lock) and
// from the few local folders whose files the page reads by file address (the
// licence agreements, the avatar); any other file address is refused, so the
// page never reads the disk beyond what is named here. Web addresses the page
// registered for offline use are fetched once through the browser and kept in
// "cachedata.dch" (under the provider's mutex) by scheme, host and path, and
// answered from there; other addresses are left to the browser.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DataCache.h"
#include "TelemetrySink.h"
#include "browser/BrowserHost.h"
#include "host/resources/PagePacks.h"

class CefInternalResourceHandler;
class OfflineMode;

// The context a pack operation reports into: (extended error code, message).
using PackErrorContext = std::pair<std::string, std::string>;
// The packs' error callback: keeps both texts in the PackErrorContext given as context.
void StorePackError(const char* errorCode, const char* message, void* context);

class CefInternalResourceManager : public std::enable_shared_from_this<CefInternalResourceManager> {
 public:
  // A file of a pack is refused above this size (its index could announce any size).
  static constexpr uint32_t kMaxPackFileSize = 64u << 20;
  // A local file (a licence agreement, an avatar) is refused above this size.
  static constexpr uint64_t kMaxLocalFileSize = 16u << 20;

  struct Hooks {
    TelemetrySink telemetry;
    // The application's offline flag; reading it while set wakes the connection monitor.
    OfflineMode* offline = nullptr;
    // The game manager's persistent copy of the cached addresses; each may be
    // empty while there is no game manager.
    std::function<void(const std::vector<std::string>&)> addCachedUrls;
    std::function<void(const std::vector<std::string>&)> markUrlsCached;
    std::function<void(const std::vector<std::string>&)> removeCachedUrls;
    // Absolute folders whose files the page may read by their file address.
    std::vector<std::string> localFolders;
  };

  // Opens the four packs in packFolder (the program's folder). A pack that
  // does not open is reported and holds no files.
  static std::shared_ptr<CefInternalResourceManager> Create(const std::string& packFolder, Hooks hooks);
  CefInternalResourceManager(const std::string& packFolder, Hooks hooks);
  // Writes what was fetched and not yet saved.
  ~CefInternalResourceManager();
  CefInternalResourceManager(const CefInternalResourceManager&) = delete;
  CefInternalResourceManager& operator=(const CefInternalResourceManager&) = delete;

  // The answer to one resource request (the browser host's IO thread).
  compat::browser::ResourceResponse GetResourceResponse(const compat::browser::ResourceRequest& request);

  // Built-in files by normalised path: index 0 to 3 when found.
  std::optional<size_t> FindEmbeddedFile(const std::string& path) const;
  // The same, where a path without "." (and without "http") is a folder whose
  // "index.html", "index.htm" or "index.php" is meant; "" finds "index.html".
  std::optional<size_t> FindEmbeddedFileOrIndex(const std::string& path) const;

  struct PackFile {
    std::vector<unsigned char> bytes;
    int source = 0;
  };
  // The page's packs, by the path of a file address; never the URL data cache.
  bool HasPackFile(const std::string& path);
  std::optional<PackFile> ReadFromPacks(const std::string& path);
  bool LoadResource(const std::string& path, CefInternalResourceHandler& handler);
  // The bytes of a pack file, or nothing.
  std::optional<std::vector<unsigned char>> GetFileData(const std::string& path);
  bool HasRatingFile(const std::string& name);

  // The cache-address operations of the page (browser UI thread); addresses
  // are the cache's keys (CacheKeyOfUrl), and an empty key is none.
  void AddCachedUrls(const std::vector<std::string>& addresses);
  void DeleteCachedUrls(const std::vector<std::string>& addresses);
  std::vector<bool> AreUrlsCached(const std::vector<std::string>& addresses);
  bool IsUrlPending(const std::string& path);
  // mimeType: the fetched answer's own type, kept beside the body so the
  // stored copy is served as it came ("" when the answer named none).
  void StoreFetchedUrl(const std::string& path, std::string body, const std::string& mimeType = {});
  void SaveFetchedUrls();

 private:
  struct Pack {
    Rovanel::RVNFile::DataCache cache;
    const PagePackInfo* info;
  };
  Pack& PackOf(EPagePack which) { return *packs_[which]; }
  std::optional<PackFile> ReadPackFile(Pack& pack, const std::string& path);
  std::optional<compat::browser::ResourceResponse> ServeLocalFile(const std::string& url, const std::string& mime);
  compat::browser::ResourceResponse PageFileResponse(const std::string& url);
  struct CachedAnswer {
    PackFile file;
    std::string mimeType;  // "" when it was stored without one
  };
  // The name the key's answer is stored under in "cachedata.dch" (the key,
  // or its name from before the keys kept their scheme); under the mutex.
  std::optional<std::string> StoredEntryOf(const std::string& key);
  std::optional<CachedAnswer> ReadCachedUrl(const std::string& key);

  Hooks hooks_;
  std::vector<std::unique_ptr<Pack>> packs_;
  std::vector<std::string> pendingUrls_;
  struct FetchedItem {
    std::string path;
    std::string body;
    std::string mimeType;
  };
  // The type of a stored answer, from its entry beside the body in
  // "cachedata.dch"; under the mutex.
  std::optional<std::string> CachedMimeType(const std::string& entryName);
  std::vector<FetchedItem> fetchedItems_;
  // Guards "cachedata.dch" and both lists.
  std::mutex mutex_;
};
