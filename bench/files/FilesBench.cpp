// files_bench prepare <folder>: encodes 64 chunks of 1 MiB (zlib, AES-256
//   with the chunk counter) into encoded.bin, and leaves plain.bin (the plain
//   chunks) and zlib.bin (each inflate input, length first) for the reference
//   tools.
// files_bench decode <folder> <seconds>: decodes the prepared chunks on one
//   core (decrypt, inflate, SHA-224 of the result) for the given time; counts
//   the bytes whose digest is the plain chunk's.
// files_bench hash <file>: RVNFile's whole-file SHA-224.
// Each prints "key value" lines.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/AesCounterMode.h"
#include "files/ChunkCodec.h"
#include "files/RVNFileInternal.h"
#include "files/ContentHash.h"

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

ServerEncryptionKey BenchKeys() {
  ServerEncryptionKey keys;
  keys.key.assign(32, 0x5A);
  keys.iv.assign(32, 0x17);
  return keys;
}

std::vector<unsigned char> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteFramed(std::ofstream& out, const unsigned char* data, uint32_t length) {
  out.write(reinterpret_cast<const char*>(&length), 4);
  out.write(reinterpret_cast<const char*>(data), length);
}

// Encodes the chunks once: plain.bin, zlib.bin (each inflate input, length
// first) and encoded.bin (each stored chunk, length first).
int Prepare(const std::string& folder) {
  ServerEncryptionKey keys = BenchKeys();
  DepotSpecification depot;
  depot.compression_type = Compression_Zlib;
  depot.encryption_type = Encryption_AES256;
  std::ofstream plain(folder + "/plain.bin", std::ios::binary);
  std::ofstream zlib(folder + "/zlib.bin", std::ios::binary);
  std::ofstream stored(folder + "/encoded.bin", std::ios::binary);
  uint64_t encodedBytes = 0;
  for (int i = 0; i < kChunks; ++i) {
    std::vector<unsigned char> chunk = MakeChunk(static_cast<uint32_t>(i + 1));
    plain.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    ChunkerFileData out;
    int32_t level = 6, memoryLevel = 8;
    if (EncodeChunk(chunk.data(), kChunk, out, &level, &memoryLevel, keys, depot) != EProductErrorCode_Success) return 1;
    uint32_t length = static_cast<uint32_t>(out.data_size);
    WriteFramed(stored, out.data, length);
    encodedBytes += length;
    std::vector<unsigned char> z(out.data, out.data + length);
    DecryptBuffer(z.data(), length, keys.key.data(), 32, keys.iv.data(), false);
    WriteFramed(zlib, z.data(), length);
  }
  std::printf("compressed_per_plain %.4f\n", static_cast<double>(encodedBytes) / (kChunk * kChunks));
  std::printf("plain_bytes %llu\n", static_cast<unsigned long long>(kChunk) * kChunks);
  return 0;
}

// Decodes the prepared chunks on one core for the given time: decrypt,
// inflate, SHA-224 of the result, which must be the plain chunk's.
int Decode(const std::string& folder, double seconds) {
  ServerEncryptionKey keys = BenchKeys();
  std::vector<unsigned char> plain = ReadWhole(folder + "/plain.bin");
  std::vector<unsigned char> framed = ReadWhole(folder + "/encoded.bin");
  if (plain.size() != kChunk * kChunks) return 1;
  std::vector<std::vector<unsigned char>> encoded;
  std::vector<std::string> expected;
  for (size_t at = 0; at + 4 <= framed.size();) {
    uint32_t length;
    std::memcpy(&length, framed.data() + at, 4);
    at += 4;
    if (length > framed.size() - at) return 1;
    encoded.emplace_back(framed.begin() + static_cast<std::ptrdiff_t>(at),
                         framed.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    expected.push_back(SHA224HexOf(plain.data() + (encoded.size() - 1) * kChunk, kChunk));
  }
  if (encoded.size() != kChunks) return 1;

  uint64_t decoded = 0, checked = 0, rounds = 0;
  std::vector<unsigned char> buffer;
  char digest[57];
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (size_t i = 0; i < encoded.size(); ++i) {
      buffer = encoded[i];
      if (DecodeChunk(buffer, keys, true, true, kNoTask, kChunk) != EProductErrorCode_Success) return 1;
      SHA224State sha;
      sha.Process(buffer.data(), buffer.size());
      FinishSHA224Hex(sha, digest, sizeof(digest));
      decoded += buffer.size();
      if (expected[i] == digest) checked += buffer.size();
    }
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("decode_plain_MBps %.1f\n", decoded / elapsed / 1e6);
  std::printf("bytes_decoded %llu\n", static_cast<unsigned long long>(decoded));
  std::printf("bytes_checked %llu\n", static_cast<unsigned long long>(checked));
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
  std::printf("bytes %llu\n", size);
  std::printf("digest %s\n", digest.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "prepare") return Prepare(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "decode") return Decode(argv[2], std::stod(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "hash") return Hash(argv[2]);
  std::fprintf(stderr, "usage: files_bench prepare <folder> | decode <folder> <seconds> | hash <file>\n");
  return 2;
}
