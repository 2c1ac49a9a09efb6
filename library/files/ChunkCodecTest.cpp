/*
 * Checks chunk encoding and decoding from the bottom up: the counter-mode AES functions, the zlib
 * compressor, the whole-buffer calls, then the full encode and decode path. Some tests compare
 * results with stored fixture files, so an error made alike in both directions, which a round trip
 * would hide, still shows. Others build repeatable data in memory and check round trips, size
 * limits and refusals. The tests share no state beyond the read-only fixtures; the helpers at the
 * top build fresh buffers, keys and depot settings for each call.
 */
#include "files/ChunkCodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProductManager.h"
#include "core/TestSupport.h"
#include "files/AesCounterMode.h"
#include "files/Compressor.h"

namespace Rovanel {
namespace {

// Reads a file from the directory named by the QUORIN_FILES_TESTDATA macro, which the build must
// define as a string, and copies its bytes into a vector that the in-place functions can modify.
std::vector<unsigned char> Fixture(const std::string& name) {
  const std::string bytes = testing::ReadAll(std::string(QUORIN_FILES_TESTDATA) + "/" + name);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::vector<unsigned char> HexFixture(const std::string& name) {
  std::vector<unsigned char> text = Fixture(name);
  std::vector<unsigned char> bytes;
  // Takes two digits at a time and stops at the first newline or at a lone last digit, so a text
  // of "0A1F" and a newline gives the two bytes 10 and 31. A pair that does not start with a hex
  // digit makes std::stoi throw, which fails the test.
  for (size_t i = 0; i + 1 < text.size() && text[i] != '\n'; i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(text.begin() + i, text.begin() + i + 2), nullptr, 16)));
  }
  return bytes;
}

// Gives the same bytes on every run. In each 64 bytes the first 40 come from seven repeating
// letters and the other 24 from a generator that wraps modulo 2^32, so the data shrinks under
// deflate but is far from trivial.
std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> data(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    data[i] = static_cast<unsigned char>((i % 64 < 40) ? 'a' + (i % 7) : (x >> 16));
  }
  return data;
}

// The key keeps whatever length its fixture has, while the counter start is padded with zeros
// behind the bytes that are used.
ServerEncryptionKey ChunkKeys() {
  ServerEncryptionKey keys;
  keys.key = HexFixture("chunk_key.hex");
  keys.iv = HexFixture("chunk_iv.hex");
  keys.iv.resize(32, 0);  // a depot's counter start is 32 bytes; 16 are used
  return keys;
}

DepotSpecification Depot(EDepotCompression compression, EDepotEncryption encryption) {
  DepotSpecification depot;
  depot.compression_type = compression;
  depot.encryption_type = encryption;
  return depot;
}

// ---- independent vectors ----

TEST(ChunkCodecKnownAnswer, DecodesChunkMadeByNodeZlibAndOpensslCtr) {
  // The buffer holds the encoded bytes before the call and the plain bytes after it, because
  // decoding works in place. Passing the plain size also exercises the length check on its
  // accepting side.
  std::vector<unsigned char> buffer = Fixture("chunk_encoded.bin");
  std::vector<unsigned char> plain = Fixture("chunk_plain.bin");
  ASSERT_FALSE(buffer.empty());
  ASSERT_EQ(DecodeChunk(buffer, ChunkKeys(), true, true, kNoTask, plain.size()), EProductErrorCode_Success);
  EXPECT_EQ(buffer, plain);
}

TEST(ChunkCodecKnownAnswer, BigEndianCounterMatchesOpensslForBothKeyLengths) {
  // The first case encrypts an already deflated stream and must give the very bytes that the
  // decode test above starts from, which fixes the order as deflate first, then encrypt. The
  // second encrypts plain bytes directly with another key.
  struct Case {
    const char* key;
    const char* input;
    const char* expected;
  } cases[] = {{"chunk_key.hex", "chunk_plain.z", "chunk_encoded.bin"},
               {"be128_key.hex", "chunk_plain.bin", "be128_cipher.bin"}};
  // Both cases start from this one vector, so the second match relies on the first call leaving
  // the counter start unchanged.
  std::vector<unsigned char> iv = HexFixture("chunk_iv.hex");
  for (const Case& c : cases) {
    std::vector<unsigned char> key = HexFixture(c.key);
    std::vector<unsigned char> data = Fixture(c.input);
    ASSERT_EQ(EncryptBuffer(data.data(), static_cast<uint32_t>(data.size()), key.data(),
                            static_cast<int32_t>(key.size()), iv.data(), false),
              EProductErrorCode_Success);
    EXPECT_EQ(data, Fixture(c.expected)) << c.key;
  }
}

TEST(ChunkCodecKnownAnswer, LittleEndianCounterMatchesNodeReference) {
  std::vector<unsigned char> key = HexFixture("be128_key.hex");
  std::vector<unsigned char> iv = HexFixture("le_iv.hex");
  std::vector<unsigned char> data = Fixture("le_plain.bin");
  ASSERT_EQ(EncryptBuffer(data.data(), static_cast<uint32_t>(data.size()), key.data(), 16, iv.data(), true),
            EProductErrorCode_Success);
  EXPECT_EQ(data, Fixture("le_cipher.bin"));
  // Any range on its own: block b starts from counter start + b.
  std::vector<unsigned char> plain = Fixture("le_plain.bin"), cipher = Fixture("le_cipher.bin");
  // Byte 160 is the start of block 10, since 160 / 16 = 10, hence the 10 added to the counter
  // below. The offset has to be a multiple of 16, because a counter value names a whole block.
  std::vector<unsigned char> tail(plain.begin() + 160, plain.end());
  unsigned char counter[16];
  std::memcpy(counter, iv.data(), 16);
  AddToLittleEndianCounter(counter, 10);
  // Counter mode XORs the same key stream in both directions, so decrypting plain bytes yields the
  // cipher bytes. That is why the result is compared with the tail of the cipher fixture.
  ASSERT_EQ(DecryptBuffer(tail.data(), static_cast<uint32_t>(tail.size()), key.data(), 16, counter, true),
            EProductErrorCode_Success);
  std::vector<unsigned char> expected(cipher.begin() + 160, cipher.end());
  EXPECT_EQ(tail, expected);
}

// ---- AES functions ----

TEST(AesCounterMode, RoundTripsAndFormsDiffer) {
  // All 16 bytes of the counter start are equal, so both forms use the same first counter block.
  // They part from the second block on, where one has raised the last byte and the other the
  // first; data of 16 bytes or less would not tell them apart.
  std::vector<unsigned char> key(32, 7), iv(16, 9);
  std::vector<unsigned char> original = Pattern(1000);
  std::vector<unsigned char> big = original, little = original;
  ASSERT_EQ(EncryptBuffer(big.data(), 1000, key.data(), 32, iv.data(), false), EProductErrorCode_Success);
  ASSERT_EQ(EncryptBuffer(little.data(), 1000, key.data(), 32, iv.data(), true), EProductErrorCode_Success);
  EXPECT_NE(big, little);
  EXPECT_NE(big, original);
  ASSERT_EQ(DecryptBuffer(big.data(), 1000, key.data(), 32, iv.data(), false), EProductErrorCode_Success);
  ASSERT_EQ(DecryptBuffer(little.data(), 1000, key.data(), 32, iv.data(), true), EProductErrorCode_Success);
  EXPECT_EQ(big, original);
  EXPECT_EQ(little, original);
}

// Separates two kinds of refusal: missing or empty data is an invalid parameter, while a missing
// key, a missing counter start or a key length other than 16 or 32 is an encryption error.
TEST(AesCounterMode, RefusesBadArguments) {
  std::vector<unsigned char> key(32, 1), iv(16, 2), data(16, 3);
  EXPECT_EQ(EncryptBuffer(nullptr, 16, key.data(), 32, iv.data(), false), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(EncryptBuffer(data.data(), 0, key.data(), 32, iv.data(), false), EProductErrorCode_InvalidInputParameter);
  // These lengths sit just beside the accepted 16 and 32, with zero and a negative value added.
  for (int length : {0, 15, 17, 31, 33, -1}) {
    EXPECT_EQ(EncryptBuffer(data.data(), 16, key.data(), length, iv.data(), false), EProductErrorCode_EncryptionError)
        << length;
  }
  EXPECT_EQ(EncryptBuffer(data.data(), 16, nullptr, 32, iv.data(), true), EProductErrorCode_EncryptionError);
  EXPECT_EQ(EncryptBuffer(data.data(), 16, key.data(), 32, nullptr, true), EProductErrorCode_EncryptionError);
  // Every refusal above must come before the first write, so the buffer still holds its original
  // 3s.
  EXPECT_EQ(data, std::vector<unsigned char>(16, 3));
}

TEST(AesCounterMode, LittleEndianCounterCarriesAcrossAllBytes) {
  unsigned char counter[16];
  // The largest 128-bit value plus 1 wraps round to zero instead of stopping at the top.
  std::memset(counter, 0xFF, 16);
  AddToLittleEndianCounter(counter, 1);
  EXPECT_EQ(std::vector<unsigned char>(counter, counter + 16), std::vector<unsigned char>(16, 0));
  // The low eight bytes hold 2^64 - 1 and byte 8 holds 1. Adding 2 leaves 1 in the low half and
  // carries 1 into byte 8, which becomes 2.
  unsigned char half[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  AddToLittleEndianCounter(half, 2);
  EXPECT_EQ(half[0], 1);
  EXPECT_EQ(half[7], 0);
  EXPECT_EQ(half[8], 2);
}

// ---- compressor ----

TEST(Compressor, ClampsLevelAndMemoryLevel) {
  struct Case {
    // Level 0 rises to 1 and 12 falls to 9, but -1 passes through as zlib's own default. Memory
    // level is held between 2 and 8, and there -1 is replaced by 8. The clamped values are written
    // back to the public fields, which is how the test can read them.
    int level, memoryLevel, expectLevel, expectMemory;
  } cases[] = {{0, 1, 1, 2}, {12, 9, 9, 8}, {-1, -1, -1, 8}, {5, 4, 5, 4}};
  std::vector<unsigned char> data = Pattern(4096);
  for (const Case& c : cases) {
    Compressor compressor;
    compressor.source = data.data();
    compressor.sourceSize = 4096;
    compressor.level = c.level;
    compressor.memoryLevel = c.memoryLevel;
    ASSERT_EQ(compressor.Compress(), EProductErrorCode_Success);
    EXPECT_EQ(compressor.level, c.expectLevel);
    EXPECT_EQ(compressor.memoryLevel, c.expectMemory);
    // zlib agrees the output is its stream.
    std::vector<unsigned char> back(4096);
    uLongf length = 4096;
    ASSERT_EQ(uncompress(back.data(), &length, compressor.output, compressor.outputSize), Z_OK);
    EXPECT_EQ(back, data);
  }
}

TEST(Compressor, RefusesEmptyAndDamagedInput) {
  Compressor empty;
  EXPECT_EQ(empty.Compress(), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(empty.Decompress(), EProductErrorCode_InvalidInputParameter);

  // Bytes of 0x55 do not form a valid zlib header, so inflation fails at the very start.
  std::vector<unsigned char> notZlib(100, 0x55);
  Compressor bad;
  bad.source = notZlib.data();
  bad.sourceSize = 100;
  EXPECT_EQ(bad.Decompress(), EProductErrorCode_ChunkDecodeError);

  // A stream cut short is damage, not a shorter success.
  std::vector<unsigned char> z = Fixture("chunk_plain.z");
  Compressor cut;
  cut.source = z.data();
  cut.sourceSize = static_cast<uint32_t>(z.size() - 10);
  EXPECT_EQ(cut.Decompress(), EProductErrorCode_ChunkDecodeError);
  // The joined output is allocated only after success, so a failed run leaves no partial result
  // for a caller to pick up.
  EXPECT_EQ(cut.output, nullptr);
}

TEST(Compressor, InflatesAcrossSeveralBlocks) {
  // 12 MiB of zeros inflates through three 5 MiB blocks.
  std::vector<unsigned char> zeros(12u << 20, 0);
  Compressor deflater;
  deflater.source = zeros.data();
  deflater.sourceSize = static_cast<uint32_t>(zeros.size());
  ASSERT_EQ(deflater.Compress(), EProductErrorCode_Success);
  Compressor inflater;
  // The inflater borrows this memory, so the deflater has to stay alive and keep its output until
  // Decompress returns.
  inflater.source = deflater.output;
  inflater.sourceSize = deflater.outputSize;
  ASSERT_EQ(inflater.Decompress(), EProductErrorCode_Success);
  ASSERT_EQ(inflater.outputSize, zeros.size());
  EXPECT_EQ(std::vector<unsigned char>(inflater.output, inflater.output + inflater.outputSize), zeros);
}

// ---- whole-buffer functions ----

TEST(ProductManagerData, CompressDataSizesAndArguments) {
  std::vector<unsigned char> data = Pattern(2000);
  unsigned size = 0;
  // A null output with size 0 is a size query: it answers OutOfMemory and puts the needed byte
  // count in size. A null output with any other size, as with 10 below, is a plain argument error.
  EXPECT_EQ(ProductManager::CompressData(data.data(), 2000, nullptr, size), EProductErrorCode_OutOfMemory);
  unsigned needed = size;
  EXPECT_GT(needed, 0u);
  size = 10;
  EXPECT_EQ(ProductManager::CompressData(data.data(), 2000, nullptr, size), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(ProductManager::CompressData(nullptr, 2000, data.data(), size), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(ProductManager::CompressData(data.data(), 0, data.data(), size), EProductErrorCode_InvalidInputParameter);

  std::vector<unsigned char> packed(needed);
  // A buffer of exactly the queried size must be enough, and the reported size must still equal it
  // afterwards.
  size = needed;
  ASSERT_EQ(ProductManager::CompressData(data.data(), 2000, packed.data(), size), EProductErrorCode_Success);
  EXPECT_EQ(size, needed);

  std::vector<unsigned char> back(2000);
  unsigned capacity = 2000;
  ASSERT_EQ(ProductManager::DecompressData(packed.data(), needed, back.data(), capacity), EProductErrorCode_Success);
  EXPECT_EQ(capacity, 2000u);
  EXPECT_EQ(back, data);
}

TEST(ProductManagerData, DecompressDataRefusesOverflowAndTruncation) {
  std::vector<unsigned char> z = Fixture("chunk_plain.z");
  std::vector<unsigned char> out(3000);
  unsigned capacity = 2999;  // one byte short: not a truncated success
  EXPECT_EQ(ProductManager::DecompressData(z.data(), static_cast<unsigned>(z.size()), out.data(), capacity),
            EProductErrorCode_ChunkDecodeError);
  capacity = 3000;
  // A zlib stream ends in a four-byte checksum, so dropping five bytes removes all of it and the
  // last byte of the deflated data. The room is ample here, which leaves the missing end as the
  // only cause of failure.
  EXPECT_EQ(ProductManager::DecompressData(z.data(), static_cast<unsigned>(z.size() - 5), out.data(), capacity),
            EProductErrorCode_ChunkDecodeError);
  capacity = 10;
  EXPECT_EQ(ProductManager::DecompressData(z.data(), static_cast<unsigned>(z.size()), nullptr, capacity),
            EProductErrorCode_InvalidInputParameter);
}

// ---- chunk encode and decode ----

TEST(ChunkCodec, EveryDepotSettingRoundTrips) {
  std::vector<unsigned char> data = Pattern(50000);
  ServerEncryptionKey keys = ChunkKeys();
  struct Case {
    EDepotCompression compression;
    EDepotEncryption encryption;
  } cases[] = {{Compression_Zlib, Encryption_AES256},
               {Compression_Zlib, Encryption_None},
               {Compression_None, Encryption_AES256},
               {Compression_None, Encryption_None}};
  for (const Case& c : cases) {
    ChunkerFileData out;
    // Both levels are already inside the compressor's limits, so they are used unchanged.
    int32_t level = 9, memoryLevel = 8;
    ASSERT_EQ(EncodeChunk(data.data(), 50000, out, &level, &memoryLevel, keys, Depot(c.compression, c.encryption)),
              EProductErrorCode_Success);
    ASSERT_TRUE(out.owns_data);
    // DecodeChunk overwrites a vector in place, so the record's bytes are copied out first and the
    // record keeps ownership of its own block.
    std::vector<unsigned char> buffer(out.data, out.data + out.data_size);
    bool compressed = c.compression != Compression_None;
    bool encrypted = c.encryption != Encryption_None;
    if (!compressed && !encrypted) {
      EXPECT_EQ(buffer, data);
    }
    if (compressed) {
      EXPECT_LT(buffer.size(), data.size());
    }
    // The first decode replaces the contents of buffer, so the spare-buffer variant needs its own
    // copy of the encoded bytes.
    std::vector<unsigned char> again = buffer;
    ASSERT_EQ(DecodeChunk(buffer, keys, compressed, encrypted, kNoTask, data.size()), EProductErrorCode_Success);
    EXPECT_EQ(buffer, data) << c.compression << "/" << c.encryption;
    // Inflated into a spare buffer: the same bytes, and the spare gets the
    // encoded bytes' buffer back.
    std::vector<unsigned char> spare;
    // Taken before the call, because comparing addresses afterwards is what proves that the two
    // vectors were swapped and not copied. Without compression there is no inflation to fill the
    // spare, so the address is checked only for compressed cases.
    const unsigned char* encodedStorage = again.data();
    ASSERT_EQ(DecodeChunk(again, keys, compressed, encrypted, kNoTask, data.size(), &spare), EProductErrorCode_Success);
    EXPECT_EQ(again, data) << c.compression << "/" << c.encryption;
    if (compressed) {
      EXPECT_EQ(spare.data(), encodedStorage);
    }
  }
}

TEST(ChunkCodec, EmptyKeysSkipEncryption) {
  std::vector<unsigned char> data = Pattern(300);
  ChunkerFileData out;
  // The depot asks for AES, but the empty keys win and the bytes come out as they went in. The
  // null level pointers are accepted as well.
  ASSERT_EQ(EncodeChunk(data.data(), 300, out, nullptr, nullptr, ServerEncryptionKey(),
                        Depot(Compression_None, Encryption_AES256)),
            EProductErrorCode_Success);
  EXPECT_EQ(std::vector<unsigned char>(out.data, out.data + out.data_size), data);
}

TEST(ChunkCodec, DecodeFailuresAreClear) {
  std::vector<unsigned char> original = Fixture("chunk_encoded.bin");
  ServerEncryptionKey keys = ChunkKeys();

  // With both steps switched off, decoding succeeds and leaves even encrypted bytes exactly as
  // they were.
  std::vector<unsigned char> untouched = original;
  EXPECT_EQ(DecodeChunk(untouched, keys, false, false, kNoTask), EProductErrorCode_Success);
  EXPECT_EQ(untouched, original);

  // Wrong size after a correct inflate, shorter or longer than it gives,
  // and cut short (a stream without its end): inflated on its own or into
  // a spare buffer of the expected size, the same refusal.
  std::vector<unsigned char> decoded = original;
  ASSERT_EQ(DecodeChunk(decoded, keys, true, true, kNoTask), EProductErrorCode_Success);
  // Counter mode keeps every byte at its position, so cutting 8 encoded bytes cuts the same 8
  // bytes from the end of the zlib stream inside.
  const std::vector<unsigned char> cutStream(original.begin(), original.end() - 8);
  struct Case {
    // Holds a reference, so original and cutStream must outlive the loop and stay unmodified; each
    // round decodes its own copy.
    const std::vector<unsigned char>& input;
    uint64_t expected;
  } cases[] = {{original, 2999}, {original, decoded.size() + 1}, {original, decoded.size() - 1},
               {cutStream, decoded.size()}};
  for (const Case& c : cases) {
    for (bool withSpare : {false, true}) {
      SCOPED_TRACE(std::to_string(c.expected) + (withSpare ? " into a spare" : ""));
      std::vector<unsigned char> buffer = c.input, spare;
      EXPECT_EQ(DecodeChunk(buffer, keys, true, true, kNoTask, c.expected, withSpare ? &spare : nullptr),
                EProductErrorCode_ChunkDecodeError);
    }
  }
  std::vector<unsigned char> cut = cutStream;
  EXPECT_EQ(DecodeChunk(cut, keys, true, true, kNoTask), EProductErrorCode_ChunkDecodeError);

  // A flipped bit in the stream.
  std::vector<unsigned char> flipped = original;
  // A flipped cipher bit flips the same bit of the zlib stream after decryption. Whether that
  // surfaces as a malformed stream or as a checksum mismatch, the call must not succeed.
  flipped[flipped.size() / 2] ^= 0x10;
  EXPECT_NE(DecodeChunk(flipped, keys, true, true, kNoTask), EProductErrorCode_Success);

  // Keys of the wrong length are refused before use.
  ServerEncryptionKey shortKey = keys;
  // 20 bytes is neither of the accepted AES key lengths, 16 and 32. The buffer must come back
  // unchanged, which also lets the next check reuse it.
  shortKey.key.resize(20);
  std::vector<unsigned char> refused = original;
  EXPECT_EQ(DecodeChunk(refused, shortKey, true, true, kNoTask), EProductErrorCode_EncryptionError);
  EXPECT_EQ(refused, original);
  ServerEncryptionKey shortIv = keys;
  // Half of the 16 bytes that the counter start needs.
  shortIv.iv.resize(8);
  EXPECT_EQ(DecodeChunk(refused, shortIv, true, true, kNoTask), EProductErrorCode_EncryptionError);

  std::vector<unsigned char> empty;
  EXPECT_EQ(DecodeChunk(empty, keys, true, true, kNoTask), EProductErrorCode_InvalidInputParameter);
}

TEST(ChunkerFileData, ReleaseAndResetFreeOwnedData) {
  ChunkerFileData record;
  std::vector<unsigned char> data = Pattern(100);
  ServerEncryptionKey none;
  ASSERT_EQ(EncodeChunk(data.data(), 100, record, nullptr, nullptr, none, Depot(Compression_None, Encryption_None)),
            EProductErrorCode_Success);
  record.name = "x";
  record.last_write_time = 5;
  // Release drops the data, its ownership and the name but keeps the write time; Reset then clears
  // the size and the write time too. Calling Reset after Release also covers a record that has no
  // data left.
  record.Release();
  EXPECT_EQ(record.data, nullptr);
  EXPECT_FALSE(record.owns_data);
  EXPECT_TRUE(record.name.empty());
  EXPECT_EQ(record.last_write_time, 5u);
  record.Reset();
  EXPECT_EQ(record.size, 0u);
  EXPECT_EQ(record.last_write_time, 0u);
}

}  // namespace
}  // namespace Rovanel
