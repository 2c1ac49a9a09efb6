#pragma once
// Native texts by "rvn.<area>.<key>" keys in the player's language, read from
// the pack "loc.dch" (one "<code>.json" per language). A key that cannot be
// found answers itself, so a missing pack or file shows keys, never nothing.
//
// One instance per process behind static calls. GetString may be called from
// any thread; SetLanguage swaps in a new document, and every document made
// since Create stays alive until Destroy, so a text handed out earlier stays
// valid across language changes.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DataCache.h"

// A failure as the launcher reports it: the event name, the numbers of its
// extended error code (code, detail, component, source, line) and up to two
// log texts (null when absent). The message is also logged at level Warning.
struct LocalizationFailure {
  const char* message;
  int code;
  int detail;
  int component;
  int source;
  int line;
  const char* logText1;
  const char* logText2;
};
using LocalizationFailureSink = void (*)(const LocalizationFailure& failure);

class Localization {
 public:
  static constexpr unsigned kLanguageCount = 7;
  // Counts as English when selected.
  static constexpr unsigned kNoLanguage = 7;
  static constexpr char kPackName[] = "loc.dch";
  // The pack's keys; the tool that builds "loc.dch" must use the same.
  static const unsigned char kPackKey[16];
  static const unsigned char kPackCounter[16];
  // A language file larger than this is refused.
  static constexpr unsigned kMaxFileSize = 16u << 20;

  // When no instance exists: opens the pack and selects the language (the
  // settings' language index). packPath is the pack's path, "loc.dch" in the
  // working folder by default.
  static void Create(unsigned languageIndex, const std::string& packPath = kPackName);
  static void Destroy();
  static bool Exists();

  // 7 counts as 0. A file that is missing or does not parse keeps the
  // previous document (look-ups in the new language then give their keys).
  static void SetLanguage(unsigned index);
  // The text of the key in the current language, or the key itself. The
  // text lives until Destroy.
  static const char* GetString(const char* key);
  // The current language's whole file, NUL-terminated, or null.
  static std::unique_ptr<char[]> GetAllStrings();
  // The current index, 0 to 6 (7 before the first selection; none: 7).
  static unsigned GetCurrentLanguage();

  // "" above 6.
  static const char* GetLanguageName(unsigned index);
  static const char* GetLanguageCode(unsigned index);
  // The index whose name is exactly name; 0 when none is.
  static unsigned GetLanguageIndex(const char* name);

  // Where failures go besides the log (the launcher's telemetry); none by
  // default.
  static void SetFailureSink(LocalizationFailureSink sink);

  ~Localization();

 private:
  struct Document;
  // What look-ups use: a document and the language they look for in it.
  struct View {
    const Document* document;
    unsigned index;
  };
  explicit Localization(const std::string& packPath);
  Localization(const Localization&) = delete;
  Localization& operator=(const Localization&) = delete;

  void Select(unsigned index);
  const char* Lookup(const char* key) const;
  std::unique_ptr<char[]> TakeAllStrings();
  // Reads "<code>.json"; null (and reported with line) on a failure, null
  // unreported when the pack has no such entry.
  std::unique_ptr<char[]> ReadLanguageFile(const std::string& fileName, int failureLine, unsigned& size);

  std::mutex mutex_;  // pack, held text, documents and views
  // A member, never on the heap: the library's virtual destructor would free
  // it with the library's own allocator.
  Rovanel::RVNFile::DataCache pack_;
  bool packOpen_ = false;
  std::unique_ptr<char[]> heldText_;
  std::vector<std::unique_ptr<Document>> documents_;
  std::vector<std::unique_ptr<View>> views_;
  std::atomic<const View*> current_{nullptr};
  std::atomic<unsigned> currentIndex_{kNoLanguage};
};
