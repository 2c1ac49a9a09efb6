/*
 * Loads one JSON file per language from an encrypted pack and answers dotted keys from it. Select
 * reads and parses a file under the mutex, then publishes a View, a document paired with a
 * language index, through one atomic pointer. Lookup reads that pointer without a lock, which
 * works because published views and documents are not changed or freed before the instance is
 * destroyed. Failures are logged, passed to an optional sink, and otherwise show only as keys
 * answered with themselves. Create has to come before the other calls can give texts, and look-ups
 * must have ended before Destroy.
 */
#include "Localization.h"

#include <rapidjson/document.h>

#include <cstring>
#include <new>

#include "Logger.h"

using Rovanel::EProductErrorCode;
using Rovanel::Logger;
using Rovanel::RVNFile::DataCache;

const unsigned char Localization::kPackKey[16] = {0x4a, 0x7f, 0x2d, 0x9c, 0x61, 0xb0, 0xe3, 0x8f,
                                                  0x7a, 0x25, 0xc8, 0xd1, 0xe4, 0x6b, 0x90, 0xf3};
const unsigned char Localization::kPackCounter[16] = {0xa3, 0xe6, 0xc0, 0x8f, 0x1d, 0x5b, 0x74, 0xe2,
                                                      0x9c, 0x3a, 0x7f, 0x05, 0xb8, 0xd1, 0x26, 0xe4};

// Defined here so that the header needs no rapidjson include.
struct Localization::Document {
  rapidjson::Document json;
};

namespace {

struct Language {
  const char* code;
  const char* name;
};
// The position is the language index that callers pass and store, so reordering the rows would
// change what a stored index means.
constexpr Language kLanguages[Localization::kLanguageCount] = {
    {"en", "English"}, {"fr", "French"}, {"it", "Italian"}, {"de", "German"},
    {"es", "Spanish"}, {"pl", "Polish"}, {"ru", "Russian"},
};

// Launcher error codes of this object: component and source.
constexpr int kComponent = 5;
constexpr int kSource = 5;

// Serialises Create and Destroy only; the other static calls just load gInstance.
std::mutex gLifetimeMutex;
std::atomic<Localization*> gInstance{nullptr};
std::atomic<LocalizationFailureSink> gSink{nullptr};

// The pack's last error texts, filled by its callback.
struct PackErrors {
  std::string code;
  std::string message;
  // The context is the PackErrors object passed to the pack call. The texts are copied, so they
  // stay readable after the callback returns, and a null text becomes an empty one.
  static void Callback(const char* code, const char* message, void* context) {
    if (context == nullptr) return;
    auto* errors = static_cast<PackErrors*>(context);
    errors->code = code != nullptr ? code : "";
    errors->message = message != nullptr ? message : "";
  }
};

// The sink gets pointers into strings of the caller, valid only during the call; a sink that keeps
// a text has to copy it.
void Report(const std::string& message, int code, int detail, int line, const char* logText1,
            const char* logText2) {
  Logger::Log(message.c_str(), Logger::Warning);
  // Loaded once, so a change of the sink on another thread cannot turn it null between the test
  // and the call.
  LocalizationFailureSink sink = gSink.load();
  if (sink != nullptr) {
    sink(LocalizationFailure{message.c_str(), code, detail, kComponent, kSource, line, logText1, logText2});
  }
}

void Report(const std::string& message, int code, int line, const PackErrors& errors) {
  Report(message, code, 0, line, errors.code.c_str(), errors.message.c_str());
}

// The pack's file name without its folder: the texts that leave the process
// name the pack, not where the player keeps it.
std::string BaseName(const std::string& path) {
  // "data/loc.dch" gives "loc.dch"; a path without a slash is returned whole.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A pack that does not open still leaves a usable object: packOpen_ stays false, no file is read
// and look-ups answer their keys.
Localization::Localization(const std::string& packPath) : pack_(packPath.c_str(), &PackErrors::Callback) {
  pack_.SetKeys(kPackKey, kPackCounter);
  PackErrors errors;
  EProductErrorCode opened = pack_.Open(&errors);
  packOpen_ = opened == Rovanel::EProductErrorCode_Success;
  if (!packOpen_) {
    Report("Unable to open file " + BaseName(packPath), opened, 86, errors);
  }
}

// Defaulted here, not in the header, because destroying the document list needs the complete
// Document type.
Localization::~Localization() = default;

void Localization::Create(unsigned languageIndex, const std::string& packPath) {
  std::lock_guard<std::mutex> lock(gLifetimeMutex);
  // A second call changes nothing, not even the language; SetLanguage is for that.
  if (gInstance.load() != nullptr) return;
  Localization* instance = new (std::nothrow) Localization(packPath);
  if (instance == nullptr) return;
  // Selected before the pointer is published, so no other thread can find an instance without a
  // view.
  instance->Select(languageIndex);
  gInstance.store(instance);
}

void Localization::Destroy() {
  std::lock_guard<std::mutex> lock(gLifetimeMutex);
  // The pointer is cleared before the object goes, so later calls find no instance. Deleting null,
  // when there was none, does nothing.
  delete gInstance.exchange(nullptr);
}

bool Localization::Exists() { return gInstance.load() != nullptr; }

void Localization::SetLanguage(unsigned index) {
  Localization* instance = gInstance.load();
  if (instance != nullptr) instance->Select(index);
}

const char* Localization::GetString(const char* key) {
  if (key == nullptr) return "";
  Localization* instance = gInstance.load();
  // Without an instance the caller's own pointer comes back, and it lives only as long as the key
  // does.
  return instance != nullptr ? instance->Lookup(key) : key;
}

std::unique_ptr<char[]> Localization::GetAllStrings() {
  Localization* instance = gInstance.load();
  return instance != nullptr ? instance->TakeAllStrings() : nullptr;
}

unsigned Localization::GetCurrentLanguage() {
  Localization* instance = gInstance.load();
  return instance != nullptr ? instance->currentIndex_.load() : kNoLanguage;
}

const char* Localization::GetLanguageName(unsigned index) {
  return index < kLanguageCount ? kLanguages[index].name : "";
}

const char* Localization::GetLanguageCode(unsigned index) {
  return index < kLanguageCount ? kLanguages[index].code : "";
}

// Compares names, not codes: "German" gives 3 but "de" gives 0. An unknown name cannot be told
// from "English".
unsigned Localization::GetLanguageIndex(const char* name) {
  if (name == nullptr) return 0;
  for (unsigned i = 0; i < kLanguageCount; ++i) {
    if (std::strcmp(kLanguages[i].name, name) == 0) return i;
  }
  return 0;
}

void Localization::SetFailureSink(LocalizationFailureSink sink) { gSink.store(sink); }

// Both callers hold mutex_, which guards the pack. The size is filled in before the read, so it
// may be nonzero on a failure: success shows only in the returned pointer.
std::unique_ptr<char[]> Localization::ReadLanguageFile(const std::string& fileName, int failureLine,
                                                       unsigned& size) {
  size = 0;
  if (!packOpen_ || !pack_.HasFile(fileName.c_str(), &size)) return nullptr;
  PackErrors errors;
  EProductErrorCode result = Rovanel::EProductErrorCode_Success;
  std::unique_ptr<char[]> text;
  // Checked before the allocation; a file of exactly 16777216 bytes is still accepted. The limit
  // also keeps size + 1 from wrapping.
  if (size > kMaxFileSize) {
    result = Rovanel::EProductErrorCode_InvalidInputParameter;
    errors.message = fileName + " is larger than " + std::to_string(kMaxFileSize) + " bytes";
  } else {
    // One byte more than the file for the closing NUL, which size does not count.
    text.reset(new (std::nothrow) char[size + 1]);
    if (text == nullptr) {
      result = Rovanel::EProductErrorCode_OutOfMemory;
    } else {
      result = pack_.GetFile(fileName.c_str(), reinterpret_cast<unsigned char*>(text.get()), size, &errors);
      text[size] = '\0';
    }
  }
  if (result != Rovanel::EProductErrorCode_Success) {
    Report("Unable to get file " + fileName + " from file " + BaseName(pack_.GetDataCacheFileName()), result,
           failureLine, errors);
    return nullptr;
  }
  return text;
}

void Localization::Select(unsigned index) {
  if (index == kNoLanguage) index = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the read, so the new language counts as current even when its file fails.
  currentIndex_.store(index);
  std::string fileName = std::string(GetLanguageCode(index)) + ".json";
  unsigned size = 0;
  // The held text is always the current language's: a language whose file
  // cannot be read leaves none, so the page is never handed another's.
  heldText_ = ReadLanguageFile(fileName, 254, size);

  const View* previous = current_.load();
  // The previous document remains in use unless the new one parses. After French and a failed
  // German the view pairs the French document with index 3, and a look-up for "de" in it finds
  // nothing unless that file has such a member.
  const Document* kept = previous != nullptr ? previous->document : nullptr;
  auto document = std::make_unique<Document>();
  if (heldText_ != nullptr) {
    // Iterative, so deep nesting cannot exhaust the stack; texts are copied
    // into the document, so the held text may be handed over later.
    document->json.Parse<rapidjson::kParseIterativeFlag>(heldText_.get(), size);
  }
  if (heldText_ == nullptr || document->json.HasParseError()) {
    // Without a text nothing was parsed, so the empty-document code stands in for the parser's. A
    // missing file, which ReadLanguageFile passes over silently, is thus reported here.
    int parseError = heldText_ == nullptr ? rapidjson::kParseErrorDocumentEmpty : document->json.GetParseError();
    Report("Unable to parse localization file", 16, parseError, 277, nullptr, nullptr);
  } else {
    // Taken before the move; the document keeps its address when the list takes ownership.
    kept = document.get();
    documents_.push_back(std::move(document));
  }
  // Earlier documents and views stay: texts handed out from them, and
  // look-ups running on other threads, may still use them.
  views_.push_back(std::make_unique<View>(View{kept, index}));
  // One store switches document and index together, so a reader cannot see the new index with the
  // old pointer.
  current_.store(views_.back().get());
}

// Follows the key one segment at a time below the language's member: "rvn.menu.play" looks for
// "rvn", then "menu", then "play", which must be a text. Each failure returns the caller's key
// pointer, a hit returns a pointer into the document.
const char* Localization::Lookup(const char* key) const {
  const View* view = current_.load();
  if (view == nullptr || view->document == nullptr || !view->document->json.IsObject()) return key;
  const rapidjson::Document* root = &view->document->json;
  if (std::strchr(key, '.') == nullptr) return key;

  // Uses the view's index rather than currentIndex_, which a Select on another thread may already
  // have changed.
  const char* code = GetLanguageCode(view->index);
  auto language = root->FindMember(code);
  if (language == root->MemberEnd()) return key;
  const rapidjson::Value* node = &language->value;
  const char* segment = key;
  for (;;) {
    const char* end = std::strchr(segment, '.');
    size_t length = end != nullptr ? static_cast<size_t>(end - segment) : std::strlen(segment);
    // The walk expects objects on the way and a text at the end; anything
    // else answers the key.
    if (!node->IsObject()) return key;
    // Refers to the segment in place by its length, so the key is neither copied nor cut up.
    rapidjson::Value name(rapidjson::StringRef(segment, static_cast<rapidjson::SizeType>(length)));
    auto member = node->FindMember(name);
    if (member == node->MemberEnd()) return key;
    node = &member->value;
    if (end == nullptr) return node->IsString() ? node->GetString() : key;
    segment = end + 1;
  }
}

std::unique_ptr<char[]> Localization::TakeAllStrings() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first call after a selection gives the held text away, and later ones read the file again.
  // Look-ups are unaffected, since the document has its own copies.
  if (heldText_ != nullptr) return std::move(heldText_);
  unsigned size = 0;
  return ReadLanguageFile(std::string(GetLanguageCode(currentIndex_.load())) + ".json", 203, size);
}
