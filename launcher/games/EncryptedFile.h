#pragma once
// Whole-file AES-128 in counter mode for the launcher's small state files
// ("sysinfo.dat", "gameinfo.cch", "gameinfo.dat"). No header, no length, no
// check value: the file is the encrypted bytes. The counter is the whole
// 16-byte block read as a little-endian number, increased once before the
// first block, so the first keystream block enciphers counter start + 1.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using AesKey = std::array<unsigned char, 16>;

// 32 hexadecimal digits into 16 bytes; false (key untouched) for anything else.
bool ParseAesKey(const std::string& hex, AesKey& key);

// In place; false when the cipher cannot be set up or run.
bool EncryptCtr(const AesKey& key, const AesKey& counterStart, unsigned char* data, size_t length);
bool DecryptCtr(const AesKey& key, const AesKey& counterStart, unsigned char* data, size_t length);

// The file followed by one zero byte; empty for a missing or empty file, a
// read failure, or a file above maxSize (never allocated for).
std::vector<unsigned char> ReadWholeFile(const std::string& path, uint64_t maxSize);

// The decrypted file followed by one zero byte, ready to read as text; empty
// (and "Unable to open file: " + path logged) when it cannot be had.
std::vector<unsigned char> ReadEncryptedFile(const std::string& path, const AesKey& key, const AesKey& counterStart,
                                             uint64_t maxSize = 64ull * 1024 * 1024);

// Encrypts a copy and replaces the file through the safe replacement (0600).
// False, with "Unable to save file: " + path logged, on any failure (also for
// length 0).
bool WriteEncryptedFile(const std::string& path, const AesKey& key, const AesKey& counterStart, const void* data,
                        size_t length);
