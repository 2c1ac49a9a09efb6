#pragma once
// A pack of many small named files in one encrypted file: a FlatBuffers index
// of names and places, then each file's zlib bytes, the whole file one AES-128
// counter-mode stream with a little-endian counter. Packs are rewritten whole.

#include "ProductErrorCodes.h"
#include "TesselcoreExport.h"

namespace Rovanel {

// (extended error code text, message, the context given to the operation)
typedef void (*DataCacheErrorCallback)(const char* errorCode, const char* message, void* context);

namespace RVNFile {

struct DataCacheImpl;

class TESSELCORE_API DataCache {
 public:
  DataCache(const char* fileName, DataCacheErrorCallback callback);
  virtual ~DataCache();
  // A copy has the same name, callback and keys and its own state; it must be
  // opened before it reads.
  DataCache(const DataCache& other);
  DataCache& operator=(const DataCache& other);

  const char* GetDataCacheFileName() const;
  void SetDataCacheFileName(const char* name);
  // 16 bytes of each.
  void SetKeys(const unsigned char* key, const unsigned char* counterStart);
  bool Exists() const;

  // Loads and checks the index.
  EProductErrorCode Open(void* context);
  unsigned GetNumFiles() const;
  bool HasFile(const char* name, unsigned* uncompressedSize) const;
  bool GetFileUncompressedSize(unsigned index, unsigned* size) const;
  // out must hold at least the file's uncompressed size.
  EProductErrorCode GetFile(const char* name, unsigned char* out, unsigned outSize, void* context);
  EProductErrorCode GetFile(unsigned index, unsigned char* out, unsigned outSize, void* context);
  // Adds or replaces the files with data and removes those whose data is null.
  EProductErrorCode AddFiles(unsigned count, const char** names, const unsigned char** datas, unsigned* sizes,
                             void* context);

 private:
  DataCacheImpl* mImpl;
};

}  // namespace RVNFile
}  // namespace Rovanel
