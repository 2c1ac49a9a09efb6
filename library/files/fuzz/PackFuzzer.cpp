// Damaged packs and chunks: whatever the bytes, a clear result and no crash.
// The input is the plain pack (encrypted here), so the index parser sees it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DataCache.h"
#include "files/AesCounterMode.h"
#include "files/ChunkCodec.h"

namespace {
const unsigned char kKey[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
const unsigned char kCounter[16] = {3};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Rovanel;
  // The 1 MiB cap also keeps the 32-bit cast and size * 4 below from overflowing.
  if (size == 0 || size > (1u << 20)) return 0;
  static const std::string path = "/tmp/pack-fuzz-" + std::to_string(getpid()) + ".dch";
  std::vector<unsigned char> bytes(data, data + size);
  // SetKeys below gets the same key and counter, so decrypting the pack gives back exactly the
  // fuzzer's bytes.
  EncryptBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), kKey, 16, kCounter, true);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);

  {
    RVNFile::DataCache pack(path.c_str(), nullptr);
    pack.SetKeys(kKey, kCounter);
    if (pack.Open(nullptr) == EProductErrorCode_Success) {
      for (unsigned i = 0; i < pack.GetNumFiles() && i < 16; ++i) {
        unsigned length = 0;
        // The length comes from a possibly damaged index, so anything above 4 MiB is skipped
        // before allocating; the extra byte below gives length 0 a real buffer.
        if (!pack.GetFileUncompressedSize(i, &length) || length > (4u << 20)) continue;
        std::vector<unsigned char> out(length + 1);
        pack.GetFile(i, out.data(), length, nullptr);
      }
    }
  }

  std::remove(path.c_str());

  std::vector<unsigned char> chunk(data, data + size);
  ServerEncryptionKey keys;
  // The decoder gets a fresh, unencrypted copy of the input and an empty key; its result is
  // ignored because only a crash counts.
  DecodeChunk(chunk, keys, true, false, kNoTask, size * 4);
  return 0;
}
