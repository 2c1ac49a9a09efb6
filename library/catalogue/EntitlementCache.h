#pragma once
// What the signed-in user is entitled to: entitlement identifiers, the
// products and branches they map to and the content keys of depots. The
// entries of every user who signed in on this machine are kept in
// "rvnent.dat", encrypted under a key bound to the machine. One lock guards
// every member; saves are serialised by a mutex of their own, so two saves
// never write the file at the same time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProductErrorCodes.h"
#include "core/JsonAccess.h"
#include "files/ServerEncryptionKey.h"
#include "tasks/ReadWriteLock.h"

namespace Rovanel {

class EntitlementCache {
 public:
  EntitlementCache() = default;
  // Saves the loaded entries, if any, with no task.
  ~EntitlementCache();
  EntitlementCache(const EntitlementCache&) = delete;
  EntitlementCache& operator=(const EntitlementCache&) = delete;

  // ---- the in-memory record ----
  // Keeps the first key given for a properties identifier.
  void AddEncryptionKey(uint64_t properties, const unsigned char key[32], const unsigned char counterStart[32]);
  // Empty when there is none.
  ServerEncryptionKey GetEncryptionDataFromPropertiesID(uint64_t properties) const;
  bool HasEncryptionKey(uint64_t properties) const;
  void SetEntitlements(std::vector<uint64_t> ids);
  std::vector<uint64_t> GetEntitlements() const;
  bool IsEntitledToProduct(uint64_t product) const;
  std::vector<uint64_t> GetEntitledProducts() const;
  size_t EntitledProductCount() const;
  void AddEntitledBranch(uint64_t product, uint64_t branch);
  // False when the product has no entry.
  bool IsEntitledToBranch(uint64_t product, uint64_t branch) const;
  std::vector<uint64_t> GetEntitledBranches(uint64_t product) const;
  size_t EntitledBranchCount(uint64_t product) const;
  void SetEntitlementMappings(std::vector<uint64_t> products,
                              std::unordered_map<uint64_t, std::vector<uint64_t>> branches);

  // ---- the file ----
  // Saves and empties loaded entries first. False, with nothing loaded and no
  // folder remembered, for a file that cannot be read, decrypted or parsed
  // or is of another version; true otherwise (also without a file or without
  // an entry for the user).
  bool LoadUser(const std::string& folder, const std::string& user);
  // This user's entries into the file of folder; the other users' entries
  // are written back as they were. Errors are recorded on the task and
  // returned.
  EProductErrorCode Save(TaskHandle task, const std::string& folder);
  // Saves when a folder is remembered, then empties everything but the
  // mapping filter.
  void SaveAndClear();
  // A null array or a count of 0 changes nothing.
  void SetMappingFilterIds(const uint64_t* ids, size_t count);
  // The filter's identifiers that are entitlements, in the filter's order;
  // all entitlements when no filter is set.
  std::vector<uint64_t> GetMappingFilterIds() const;
  std::string UserId() const;
  std::string Folder() const;

  static std::string FilePath(const std::string& folder);
  // Key: the stored constant with sixteen bytes mixed with the machine
  // identity; counter start: from the identity alone.
  static void DeriveFileKey(const unsigned char machine[16], unsigned char key[32], unsigned char counterStart[32]);
  // The constant is a setting; files written under one cannot be read under another.
  static void SetFileKeyConstant(const unsigned char constant[32]);
  static void ResetFileKeyConstant();

 private:
  // Caller holds the lock (either way).
  bool ReadFile(const std::string& path, JsonDocument& document, const JsonValue*& data, std::string& why) const;
  EProductErrorCode WriteFile(const JsonValue* data, TaskHandle task, const std::string& path) const;
  void ToJson(JsonWriter& writer) const;
  void FromJson(const JsonValue& record, JsonReadStatus& status);
  void ClearLocked();

  mutable ReadWriteLock mLock;
  std::mutex mSaveMutex;
  std::vector<uint64_t> mEntitlements;     // sorted
  std::vector<uint64_t> mMappingFilter;    // in the order set
  std::vector<uint64_t> mProducts;         // sorted
  std::unordered_map<uint64_t, std::vector<uint64_t>> mBranches;  // each sorted
  std::unordered_map<uint64_t, std::shared_ptr<ServerEncryptionKey>> mKeys;
  std::string mUser;
  std::string mFolder;
};

}  // namespace Rovanel
