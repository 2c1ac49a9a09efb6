/*
 * Keeps a JSON text on disk in encrypted form, reads it back, and turns offline credentials into a
 * hash text. Writing pads and encrypts in memory, prepares a private temporary file and lets the
 * library put the result in place. Reading goes the other way: size check, decryption, cut at the
 * first zero byte, parse, then version and shape checks. The key is derived again on each call
 * from the identity the library reports. Both file functions turn exceptions into false.
 */
#include "games/Caught.h"
#include "games/LauncherStateFiles.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Logger.h"
#include "RVNFile.h"
#include "games/LibraryApi.h"

using Rovanel::Logger;

namespace {

// Mixed with the machine's identity into the key of the state files.
constexpr unsigned char kStateKeyConstant[16] = {0x71, 0x2d, 0xe4, 0x09, 0xb6, 0x5a, 0x38, 0xcf,
                                                 0x14, 0x83, 0xf0, 0x6e, 0x9b, 0x27, 0xd5, 0x42};
// Shared with the counter start of the launcher's content pack.
constexpr unsigned char kStateIv[16] = {0x3a, 0xc5, 0x8f, 0x2e, 0x9d, 0x07, 0xb6, 0x1c,
                                        0x4f, 0x8a, 0x2d, 0x5e, 0x03, 0xb9, 0xc7, 0x1a};
// The files hold a few kilobytes per game; anything far larger is not ours.
constexpr unsigned long long kMaxStateFile = 64ull * 1024 * 1024;

// 32 stays 32 and 33 becomes 48, so a text that already fills its blocks gains nothing.
size_t RoundUp16(size_t size) { return (size + 15) / 16 * 16; }

// Frees the context on each return path of RunCbc; OpenSSL ignores a null one, so a failed
// allocation needs no extra case.
struct CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

// CBC over whole blocks in place, without padding of its own.
bool RunCbc(const StateFileKeyBytes& key, unsigned char* data, size_t length, bool encrypt) {
  CipherContext cipher;
  if (cipher.context == nullptr ||
      EVP_CipherInit_ex(cipher.context, EVP_aes_128_cbc(), nullptr, key.data(), kStateIv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.context, 0) != 1) {
    return false;
  }
  // The result is built apart and copied back only on success, so a failure leaves data as it was.
  // With padding off, the final step fails unless length is a multiple of 16.
  std::vector<unsigned char> out(length + 16);
  int written = 0, last = 0;
  if (EVP_CipherUpdate(cipher.context, out.data(), &written, data, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(cipher.context, out.data() + written, &last) != 1 ||
      static_cast<size_t>(written + last) != length) {
    return false;
  }
  std::memcpy(data, out.data(), length);
  return true;
}

StateFileKeyBytes MachineKey(LibraryApi& library) {
  unsigned char machine[16] = {};
  library.PlatformGetUniqueMachineGUID(machine);
  return StateFileKey(machine);
}

void LogNoFile(const std::string& path) {
  Logger::Log(("No file or empty file found for " + path).c_str(), Logger::Info);
}

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The library writes the temporary file with the default mode; made here
// first, private, it keeps that mode through the write and the rename.
bool PrepareTemporary(const std::string& path) {
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only when the file is created, so a leftover temporary file gets
  // its 0600 here.
  bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

StateFileKeyBytes StateFileKey(const unsigned char machineId[16]) {
  StateFileKeyBytes key{};
  // The sum wraps at 256: for i = 0, a machine byte 0x8f gives 0x8f ^ 0x71 = 0xfe, and adding 0x42
  // leaves 0x40. Changing this formula makes the files already written unreadable.
  for (int i = 0; i < 16; ++i) {
    // Each byte from the matching bytes of both, never the identity as it is.
    key[i] = static_cast<unsigned char>((machineId[i] ^ kStateKeyConstant[i]) + kStateKeyConstant[15 - i]);
  }
  return key;
}

std::string EncryptStateText(const StateFileKeyBytes& key, const std::string& json) {
  if (json.empty()) return {};
  // The zero fill is the padding: a 33-byte text is followed by 15 zeros, a 32-byte one by none.
  std::string buffer(RoundUp16(json.size()), '\0');
  std::memcpy(buffer.data(), json.data(), json.size());
  if (!RunCbc(key, reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(), true)) return {};
  return buffer;
}

bool WriteStateFile(LibraryApi& library, const std::string& path, const std::string& json) try {
  // The cap is a multiple of 16, so padding cannot push an accepted text past the limit
  // ReadStateFile applies.
  if (json.empty() || json.size() > kMaxStateFile) {
    LogNoFile(path);
    return false;
  }
  std::string encrypted = EncryptStateText(MachineKey(library), json);
  if (encrypted.empty()) {
    LogNoFile(path);
    return false;
  }
  // Comes after encryption, so the failures above leave the disk untouched.
  if (!PrepareTemporary(path)) return false;
  return Rovanel::RVNFile::WriteFileSafely(path.c_str(), encrypted.data(), static_cast<unsigned>(encrypted.size())) ==
         0;
} catch (...) {
  LogCaught("Write State File");
  return false;
}

bool ReadStateFile(LibraryApi& library, const std::string& path, rapidjson::Document& data) try {
  unsigned long long size = 0;
  if (Rovanel::RVNFile::GetFileSize(path.c_str(), size) != 0 || size == 0) {
    LogNoFile(path);
    return false;
  }
  if (size > kMaxStateFile) {
    Logger::Log(("Unable to read file" + path).c_str(), Logger::Warning);
    return false;
  }
  size_t rounded = RoundUp16(static_cast<size_t>(size));
  // Zeros fill up a file that is not whole blocks: 7 bytes are decrypted as 16. The one byte
  // beyond rounded stays out of the decryption and remains zero.
  std::vector<unsigned char> buffer(rounded + 1, 0);
  if (Rovanel::RVNFile::FileRead(path.c_str(), buffer.data(), static_cast<unsigned>(size)) != 0) {
    Logger::Log(("Unable to read file" + path).c_str(), Logger::Warning);
    return false;
  }
  // A cipher that cannot start leaves the bytes as read; they then do not parse.
  RunCbc(MachineKey(library), buffer.data(), rounded, false);
  // Drops the padding. JSON text holds no raw zero byte, so the first one ends it; the bound
  // covers a text that fills its last block.
  size_t length = strnlen(reinterpret_cast<const char*>(buffer.data()), rounded);

  // Parsed apart from data, which is changed only once all checks have passed.
  rapidjson::Document document;
  document.Parse(reinterpret_cast<const char*>(buffer.data()), length);
  if (document.HasParseError() || !document.IsObject()) return false;
  auto version = document.FindMember("version");
  auto body = document.FindMember("data");
  if (version == document.MemberEnd() || body == document.MemberEnd()) return false;
  if (!version->value.IsInt() || version->value.GetInt() != 2) {
    std::string text = "Incompatible Version is " + JsonText(version->value);
    Logger::Log("Decrypt In Place Error", text.c_str(), Logger::Critical);
    return false;
  }
  if (!body->value.IsObject()) return false;
  data.SetObject();
  // A deep copy into data's own allocator, because the parsed document and its memory go away on
  // return.
  data.CopyFrom(body->value, data.GetAllocator());
  return true;
} catch (...) {
  LogCaught("Read State File");
  return false;
}

std::string HashOfflineCredentials(LibraryApi& library, const std::string& name, const std::string& password,
                                   OfflineHashForm form) {
  std::string text = name;
  if (form == OfflineHashForm::kPlain) {
    // Runs before the password is appended, so the password keeps its case: "Player" and "Secret"
    // give "playerSecret". Only A to Z are changed.
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  text += password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1 || digestLength != 20) {
    // The text holds the password in the clear, so it is wiped on this path as well as on the
    // normal one.
    OPENSSL_cleanse(text.data(), text.size());
    return {};
  }
  OPENSSL_cleanse(text.data(), text.size());
  char out[65] = {};
  bool hashed = form == OfflineHashForm::kPlain ? library.HashData(digest, 20, out, sizeof(out))
                                                 : library.HashDataWithFingerprint(digest, 20, out, sizeof(out));
  // An empty result means failure, so callers must check for it before comparing hashes.
  return hashed ? std::string(out) : std::string();
}
