// files_bench decode <work folder> <seconds>: encodes 64 chunks of 1 MiB
//   (zlib, AES-256 with the chunk counter), then decodes them on one core
//   (decrypt, inflate, SHA-224 of the result) for the given time. Leaves
//   plain.bin (the plain chunks) and zlib.bin (each inflate input, length
//   first) in the folder for the reference tools. Prints "key value" lines.
// files_bench hash <file>: RVNFile's whole-file SHA-224; prints MB/s.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "files/AesCounterMode.h"
#include "files/ChunkCodec.h"
#include "files/RVNFileInternal.h"
#include "files/Sha224Stream.h"

using namespace Rovanel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 1u << 20;
constexpr int kChunks = 64;

// Text-like content: words from a small vocabulary, roughly 3:1 under zlib.
std::vector<unsigned char> MakeChunk(uint32_t seed) {
  static const char* words[] = {"texture", "mesh", "level", "sound", "0x3f2a", "shader", "vertex", "frame",
                                "index",   "bone", "alpha", "{",     "}",      "=",      "1.0",    "\n"};
  std::vector<unsigned char> data;
  data.reserve(kChunk);
  uint32_t x = seed * 2654435761u + 1;
  while (data.size() < kChunk) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const char* w = words[x & 15];
    data.insert(data.end(), w, w + std::strlen(w));
    if ((x >> 8) % 5 == 0) data.push_back(static_cast<unsigned char>(x >> 16));
    data.push_back(' ');
  }
  data.resize(kChunk);
  return data;
}

int Decode(const std::string& folder, double seconds) {
  ServerEncryptionKey keys;
  keys.key.assign(32, 0x5A);
  keys.iv.assign(32, 0x17);
  DepotSpecification depot;
  depot.compression_type = Compression_Zlib;
  depot.encryption_type = Encryption_AES256;
  std::vector<std::vector<unsigned char>> encoded;
  std::ofstream plain(folder + "/plain.bin", std::ios::binary);
  std::ofstream zlib(folder + "/zlib.bin", std::ios::binary);
  uint64_t encodedBytes = 0;
  for (int i = 0; i < kChunks; ++i) {
    std::vector<unsigned char> chunk = MakeChunk(static_cast<uint32_t>(i + 1));
    plain.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    ChunkerFileData out;
    int32_t level = 6, memoryLevel = 8;
    if (EncodeChunk(chunk.data(), kChunk, out, &level, &memoryLevel, keys, depot) != EProductErrorCode_Success) return 1;
    encoded.emplace_back(out.data, out.data + out.data_size);
    encodedBytes += out.data_size;
    std::vector<unsigned char> z = encoded.back();
    DecryptBuffer(z.data(), static_cast<uint32_t>(z.size()), keys.key.data(), 32, keys.iv.data(), false);
    uint32_t length = static_cast<uint32_t>(z.size());
    zlib.write(reinterpret_cast<const char*>(&length), 4);
    zlib.write(reinterpret_cast<const char*>(z.data()), length);
  }
  plain.close();
  zlib.close();

  uint64_t decoded = 0;
  uint64_t rounds = 0;
  std::vector<unsigned char> buffer;
  char digest[57];
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (const auto& chunk : encoded) {
      buffer = chunk;
      if (DecodeChunk(buffer, keys, true, true, kNoTask, kChunk) != EProductErrorCode_Success) return 1;
      Sha224Stream sha;
      sha.Update(buffer.data(), buffer.size());
      sha.FinishHex(digest, sizeof(digest));
      decoded += buffer.size();
    }
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("decode_plain_MBps %.1f\n", decoded / elapsed / 1e6);
  std::printf("compressed_per_plain %.4f\n", static_cast<double>(encodedBytes) / (kChunk * kChunks));
  std::printf("rounds %llu\n", static_cast<unsigned long long>(rounds));
  return 0;
}

int Hash(const char* path) {
  unsigned long long size = 0;
  if (RVNFile::GetFileSize(path, size) != 0) return 1;
  std::string digest;
  auto start = Clock::now();
  if (RVNFile::HashWholeFile(path, kNoTask, nullptr, digest, size) != EProductErrorCode_Success) return 1;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("hash_MBps %.1f\n", size / elapsed / 1e6);
  std::printf("digest %s\n", digest.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "decode") return Decode(argv[2], std::stod(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "hash") return Hash(argv[2]);
  std::fprintf(stderr, "usage: files_bench decode <folder> <seconds> | hash <file>\n");
  return 2;
}
