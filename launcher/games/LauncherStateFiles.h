#pragma once
// The launcher's two encrypted state files, "clientgame.dat" (the games, the
// download queue, the page's global texts) and "clientuser.dat" (the saved
// access token and the users who signed in on this machine): JSON, zero bytes
// up to a multiple of 16, AES-128 in CBC mode with a key bound to the machine.
// No header: a file copied to another machine simply does not read there.

#include <rapidjson/document.h>

#include <array>
#include <cstdint>
#include <string>

class LibraryApi;

using StateFileKeyBytes = std::array<unsigned char, 16>;

// The key of both files from the machine's 16-byte identity.
StateFileKeyBytes StateFileKey(const unsigned char machineId[16]);

// The file's bytes for a JSON text: padded, then encrypted. Empty on failure
// (an empty text included).
std::string EncryptStateText(const StateFileKeyBytes& key, const std::string& json);

// Writes the text through the library's safe replacement; the file is private
// (0600). False (nothing replaced) for an empty text or any failure.
bool WriteStateFile(LibraryApi& library, const std::string& path, const std::string& json);

// Fills data with the file's "data" object. False for a missing, empty,
// unreadable, damaged or foreign file, or one of another version.
bool ReadStateFile(LibraryApi& library, const std::string& path, rapidjson::Document& data);

// The offline sign-in hash: SHA-1 of the name (lower-cased in the plain
// form) followed by the password, then the library's SHA-256 text of that
// digest (with the device fingerprint in the other form).
enum class OfflineHashForm { kPlain, kFingerprint };
std::string HashOfflineCredentials(LibraryApi& library, const std::string& name, const std::string& password,
                                   OfflineHashForm form);
