// The page's list of games: the game-information file delivered with the
// launcher, each product completed with what the platform last reported for
// it (the client-information cache the session thread writes) and with the
// age-rating images and descriptions of the player's country. Every call
// reads the three sources again.

#include <flatbuffers/flatbuffers.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProductManager.h"
#include "browser/Json.h"
#include "games/EncryptedFile.h"
#include "games/ExtendedErrorCode.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "host/ClientExtensionExecutors.h"
#include "host/PageApplication.h"

using compat::browser::Value;

namespace {

// Builds one JSON array of games by merging three sources, and hands it to the page as a browser
// value. Serve starts Run, which decrypts, parses and checks each source before anything is
// merged, then picks the rating system by country. Complete then edits the array in place,
// dropping products it cannot complete. A failure in Run is reported with its own message and
// code, but the page sees only 19. One bad cache entry costs only its product, not the call.
constexpr int kRefused = Rovanel::EProductErrorCode_GenericFailure;  // 19
constexpr int kParseCode = 1;
constexpr int kReadCode = 27;
// Neither file may announce more than this, decompressed bytes included.
constexpr uint32_t kMaxBytes = 64u << 20;

// The cache's tables as its writer lays them out: root GameInfoCache with
// projects (field 0); GameInfoProject with id (0), product_id (1), data (2);
// GameInfoData with json (0).
struct GameInfoData : private flatbuffers::Table {
  // The table types are never constructed: a pointer to one is a position inside the cache buffer,
  // so it is valid only as long as that buffer.
  enum : flatbuffers::voffset_t { kJson = 4 };
  const flatbuffers::Vector<uint8_t>* json() const { return GetPointer<const flatbuffers::Vector<uint8_t>*>(kJson); }
  // An absent field passes verification, so json() can still be null on a verified buffer, and
  // readers have to test for it. The same holds for id(), data() and projects().
  bool Verify(flatbuffers::Verifier& verifier) const {
    return VerifyTableStart(verifier) && VerifyOffset(verifier, kJson) && verifier.VerifyVector(json()) &&
           verifier.EndTable();
  }
};

struct GameInfoProject : private flatbuffers::Table {
  // A vtable starts with two 16-bit sizes and then has one 16-bit entry per field, so field n sits
  // at 4 + 2n: id at 4, product_id at 6, data at 8. Inserting a field before these would shift the
  // numbers.
  enum : flatbuffers::voffset_t { kId = 4, kProductId = 6, kData = 8 };
  const flatbuffers::String* id() const { return GetPointer<const flatbuffers::String*>(kId); }
  const GameInfoData* data() const { return GetPointer<const GameInfoData*>(kData); }
  bool Verify(flatbuffers::Verifier& verifier) const {
    // product_id is checked although nothing here reads it. data is followed into its own Verify,
    // so the nested vector is covered as well.
    return VerifyTableStart(verifier) && VerifyOffset(verifier, kId) && verifier.VerifyString(id()) &&
           VerifyField<uint64_t>(verifier, kProductId, sizeof(uint64_t)) && VerifyOffset(verifier, kData) &&
           verifier.VerifyTable(data()) && verifier.EndTable();
  }
};

struct GameInfoCache : private flatbuffers::Table {
  enum : flatbuffers::voffset_t { kProjects = 4 };
  const flatbuffers::Vector<flatbuffers::Offset<GameInfoProject>>* projects() const {
    return GetPointer<const flatbuffers::Vector<flatbuffers::Offset<GameInfoProject>>*>(kProjects);
  }
  bool Verify(flatbuffers::Verifier& verifier) const {
    // The vector's own bounds are checked before its elements are walked; the second check runs
    // GameInfoProject::Verify on each entry.
    return VerifyTableStart(verifier) && VerifyOffset(verifier, kProjects) && verifier.VerifyVector(projects()) &&
           verifier.VerifyVectorOfTables(projects()) && verifier.EndTable();
  }
};

// Changes ASCII letters only and ignores the locale, so UTF-8 bytes pass through unchanged.
// Lookups with its result match only keys written in lower case.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Lives for one call and keeps a reference to it, so it must not outlast the call.
class ProductsInfo {
 public:
  explicit ProductsInfo(ExtensionCall& call) : call_(call) {
    // A shared empty application stands in when the context has none, so application_ is never
    // null and only its members need testing.
    static const PageApplication kNone;
    application_ = call.Context().application != nullptr ? call.Context().application : &kNone;
    LauncherServices* services = call.Context().services;
    folder_ = application_->workingFolder;
    if (folder_.empty() && services != nullptr) folder_ = services->programFolder;
    // Decrypt appends the bare file name, so a folder that is set must end in a separator.
    if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  }

  void Serve();

 private:
  // Reported with the extended code of the step; the call then answers 19.
  bool Fail(const std::string& message, int code, int line) {
    // Without services nothing is reported, but the result is false all the same, so Run and
    // ReadCache can return it directly. Complete ignores the result and uses this only to report.
    if (LauncherServices* services = call_.Context().services) {
      ReportLauncherFailure(services->telemetry, message, code, 0, 10, 6, line);
    }
    return false;
  }
  bool Run(rapidjson::Document& products);
  bool ReadCache(std::vector<unsigned char>& buffer);
  std::vector<unsigned char> Decrypt(const char* name);
  void WaitForStartUp() const;
  void Complete(rapidjson::Document& products, const GameInfoCache& cache, const std::string& system,
                const rapidjson::Value& labels);

  ExtensionCall& call_;
  const PageApplication* application_ = nullptr;
  std::string folder_;
};

// Key or counter text that does not parse gives an empty buffer, which callers treat like an
// unreadable file. A filled buffer has one extra zero byte at its end, which callers must leave
// out of the length.
std::vector<unsigned char> ProductsInfo::Decrypt(const char* name) {
  AesKey key{}, counter{};
  if (!ParseAesKey(application_->gameInfoKeyHex, key) || !ParseAesKey(application_->gameInfoCounterStartHex, counter)) {
    return {};
  }
  return ReadEncryptedFile(folder_ + name, key, counter, kMaxBytes);
}

bool ProductsInfo::ReadCache(std::vector<unsigned char>& buffer) {
  std::vector<unsigned char> file = Decrypt("gameinfo.cch");
  if (file.empty()) return Fail("Unable to decrypt gameinfo.cch", kReadCode, 1877);
  // The reader appends one zero byte; the plain form is a 32-bit size, then the data.
  size_t plain = file.size() - 1;
  uint32_t size = 0;
  // The size is little-endian: bytes 00 10 00 00 give 4096. The last byte is widened to unsigned
  // first, because from 0x80 up the shift would otherwise reach the sign bit of an int.
  if (plain >= 4) size = file[0] | (file[1] << 8) | (file[2] << 16) | (static_cast<uint32_t>(file[3]) << 24);
  // The announced size comes from the file, so it is held to 64 MiB (67108864 bytes) before the
  // buffer is allocated.
  if (plain < 4 || size > kMaxBytes) return Fail("Unable to decompress gameinfo.dat", kReadCode, 1890);
  buffer.assign(size, 0);
  // Passed in as the room available and read back as the bytes produced; the buffer is then cut to
  // that length, so the verifier sees no padding.
  unsigned written = size;
  Rovanel::EProductErrorCode code =
      Rovanel::ProductManager::DecompressData(file.data() + 4, static_cast<unsigned>(plain - 4), buffer.data(), written);
  if (code != Rovanel::EProductErrorCode_Success) return Fail("Unable to decompress gameinfo.dat", kReadCode, 1890);
  buffer.resize(written);
  return true;
}

void ProductsInfo::WaitForStartUp() const {
  // The country code is the session thread's until its start-up steps are
  // done; the flag is set once and stays set.
  const auto& ready = call_.Context().countryCodeReady;
  // Without the hook there is nothing to wait for. With it, the calling thread blocks, looking
  // again every 5 ms until the answer is true, so the caller must hold nothing that start-up
  // needs.
  if (!ready) return;
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Every source is checked before Complete changes the array, so a false result never leaves a
// half-merged list in use. The wait for start-up comes after the file checks, so a broken file
// fails without waiting.
bool ProductsInfo::Run(rapidjson::Document& products) {
  std::vector<unsigned char> info = Decrypt("gameinfo.dat");
  if (info.empty()) return Fail("Unable to decrypt gameinfo.dat", kReadCode, 1855);
  // The length leaves out the added zero byte. Parsing copies the strings into the document, so
  // the file buffer is not needed afterwards.
  products.Parse(reinterpret_cast<const char*>(info.data()), info.size() - 1);
  if (products.HasParseError() || !products.IsArray()) return Fail("Unable to parse gameinfo.dat", kParseCode, 1867);

  std::vector<unsigned char> buffer;
  if (!ReadCache(buffer)) return false;
  // At most 64 levels of nesting and 1000000 tables are accepted, which bounds the work a
  // malformed cache can cause.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size(), 64, 1000000);
  // This must pass before any accessor is used, since they follow offsets without bounds checks. A
  // buffer under 4 bytes cannot even hold the root offset.
  if (buffer.size() < sizeof(flatbuffers::uoffset_t) || !verifier.VerifyBuffer<GameInfoCache>(nullptr)) {
    return Fail("Unable to parse gameinfo.dat", kParseCode, 1899);
  }
  // A view into the buffer, not a copy; the buffer has to stay alive and unchanged until Complete
  // returns.
  const GameInfoCache& cache = *flatbuffers::GetRoot<GameInfoCache>(buffer.data());

  rapidjson::Document ratings;
  std::optional<std::vector<unsigned char>> ratingsFile;
  if (application_->resources) ratingsFile = application_->resources->GetFileData("ratings.json");
  if (ratingsFile) ratings.Parse(reinterpret_cast<const char*>(ratingsFile->data()), ratingsFile->size());
  // The file is tested first because ratings is still an unparsed null document when it is
  // missing.
  if (!ratingsFile || ratings.HasParseError() || !ratings.IsObject()) {
    return Fail("Unable to parse rating.dch", kParseCode, 1910);
  }
  auto countries = ratings.FindMember("country-mapping");
  if (countries == ratings.MemberEnd() || !countries->value.IsObject()) {
    return Fail("Unable to parse rating.dch", kParseCode, 1919);
  }
  WaitForStartUp();
  GameManager* games = call_.Context().games;
  // Without a game list the country is "us". A code reported as "DE" is looked up as "de".
  std::string country = Lower(games != nullptr ? games->GetCountryCode() : std::string("us"));
  auto system = countries->value.FindMember(rapidjson::StringRef(country.c_str(), country.size()));
  // A country that is not listed uses the "default" entry; only when that is missing too, or is
  // not a string, does the call fail.
  if (system == countries->value.MemberEnd()) system = countries->value.FindMember("default");
  if (system == countries->value.MemberEnd() || !system->value.IsString()) {
    return Fail("Unable to parse rating.dch", kParseCode, 1937);
  }
  // The lower-case name is used three times: as the key for the labels here, as the key in each
  // product's rating, and as the folder of the image paths.
  std::string systemName = Lower(std::string(system->value.GetString(), system->value.GetStringLength()));
  auto mapping = ratings.FindMember("rating-mapping");
  if (mapping == ratings.MemberEnd() || !mapping->value.IsObject()) {
    return Fail("Unable to parse rating.dch", kParseCode, 1948);
  }
  auto labels = mapping->value.FindMember(rapidjson::StringRef(systemName.c_str(), systemName.size()));
  if (labels == mapping->value.MemberEnd() || !labels->value.IsObject()) {
    return Fail("Unable to parse rating.dch", kParseCode, 1956);
  }
  Complete(products, cache, systemName, labels->value);
  return true;
}

void ProductsInfo::Complete(rapidjson::Document& products, const GameInfoCache& cache, const std::string& system,
                            const rapidjson::Value& labels) {
  auto& allocator = products.GetAllocator();
  const auto* projects = cache.projects();
  // The loop has no step of its own: erasing moves the next product into position i, so i advances
  // only after a product is kept.
  for (rapidjson::SizeType i = 0; i < products.Size();) {
    rapidjson::Value& product = products[i];
    // After the erase, product refers to the following element or to the end, so each use must be
    // followed at once by continue.
    auto drop = [&] { products.Erase(products.Begin() + i); };
    auto idMember = product.IsObject() ? product.FindMember("id") : rapidjson::Value::MemberIterator();
    // The order matters: for an element that is not an object, idMember is an empty iterator and
    // must not be compared or followed.
    if (!product.IsObject() || idMember == product.MemberEnd() || !idMember->value.IsString()) {
      drop();
      continue;
    }
    // Points into the product's own id string. The merge below can replace that member, so the
    // view must not be used after it.
    std::string_view id(idMember->value.GetString(), idMember->value.GetStringLength());
    const GameInfoProject* entry = nullptr;
    for (flatbuffers::uoffset_t k = 0; projects != nullptr && k < projects->size(); ++k) {
      const GameInfoProject* candidate = projects->Get(k);
      // The first matching entry wins. An entry without an id passes verification and is skipped
      // here.
      if (candidate->id() != nullptr && candidate->id()->string_view() == id) {
        entry = candidate;
        break;
      }
    }
    // A product without a cache entry is left out silently, whereas one whose cached text is
    // unusable is also reported.
    if (entry == nullptr) {
      drop();
      continue;
    }
    // The text ends at its zero byte and never past its vector.
    rapidjson::Document cached;
    const flatbuffers::Vector<uint8_t>* json = entry->data() != nullptr ? entry->data()->json() : nullptr;
    if (json != nullptr) {
      const char* text = reinterpret_cast<const char*>(json->data());
      // Without a zero byte the search stops at the vector's end and the whole vector is parsed;
      // the bytes of {} followed by two zeros give a length of 2.
      size_t length = std::find(text, text + json->size(), '\0') - text;
      cached.Parse(text, length);
    }
    if (json == nullptr || cached.HasParseError() || !cached.IsObject()) {
      Fail("Unable to parse gameinfo.dat", kParseCode, 1987);
      drop();
      continue;
    }
    for (auto& member : cached.GetObject()) {
      // The cached value wins over the delivered one. The old member is erased first, because
      // AddMember does not look for duplicates and would leave two members of one name.
      if (auto same = product.FindMember(member.name); same != product.MemberEnd()) product.EraseMember(same);
      // Name and value are copied with the product document's allocator, since cached and its
      // memory are gone at the end of this pass.
      product.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator), allocator);
    }

    // Stays empty unless the rating, its label and an image for that label are all found. The
    // product is then kept, but no ratingInfo is built for it.
    std::string file;
    const rapidjson::Value* rating = nullptr;
    // Looked up after the merge, so a rating from the cache is the one used.
    auto ratingMember = product.FindMember("rating");
    if (ratingMember != product.MemberEnd() && ratingMember->value.IsObject()) {
      auto own = ratingMember->value.FindMember(rapidjson::StringRef(system.c_str(), system.size()));
      if (own != ratingMember->value.MemberEnd() && own->value.IsObject()) {
        rating = &own->value;
        auto label = rating->FindMember("label");
        if (label != rating->MemberEnd() && label->value.IsString()) {
          std::string lower = Lower(std::string(label->value.GetString(), label->value.GetStringLength()));
          auto image = labels.FindMember(rapidjson::StringRef(lower.c_str(), lower.size()));
          if (image != labels.MemberEnd() && image->value.IsString()) {
            file.assign(image->value.GetString(), image->value.GetStringLength());
          }
        }
      }
    }
    if (!file.empty()) {
      rapidjson::Value filenames(rapidjson::kObjectType);
      for (unsigned language = 0; language < 7; ++language) {
        const char* code = PageLanguageCode(language);
        // An image made for the language is preferred, then the one shared by the whole system.
        // For file a.png in system abc these are abc/xx/a.png, with xx the language code, and
        // abc/a.png. A language with neither gets no entry.
        std::string path = system + "/" + code + "/" + file;
        bool found = application_->resources && application_->resources->HasRatingFile(path);
        if (!found) {
          path = system + "/" + file;
          found = application_->resources && application_->resources->HasRatingFile(path);
        }
        if (found) filenames.AddMember(rapidjson::Value(code, allocator), rapidjson::Value(path.c_str(), allocator), allocator);
      }
      // Starts as an empty array, so the page gets an array even when the rating has no
      // descriptions.
      rapidjson::Value descriptions(rapidjson::kArrayType);
      auto given = rating->FindMember("descriptions");
      if (given != rating->MemberEnd() && given->value.IsArray()) descriptions.CopyFrom(given->value, allocator);
      rapidjson::Value info(rapidjson::kObjectType);
      // AddMember moves its value, so filenames and descriptions are null from here on.
      info.AddMember("filename", filenames, allocator);
      info.AddMember("descriptions", descriptions, allocator);
      if (auto old = product.FindMember("ratingInfo"); old != product.MemberEnd()) product.EraseMember(old);
      product.AddMember("ratingInfo", info, allocator);
    }
    ++i;
  }
}

void ProductsInfo::Serve() {
  rapidjson::Document products;
  if (!Run(products)) {
    call_.SetError(kRefused);
    return;
  }
  // The merged document and the page's value are different types, so the list crosses over as JSON
  // text.
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  products.Accept(writer);
  compat::browser::JsonLimits limits;
  // The merged text combines the file, the cache and the rating data, so it may be larger than one
  // source: the limit is 4 times 64 MiB, or 256 MiB.
  limits.maxBytes = size_t{4} * kMaxBytes;
  compat::browser::JsonParseResult parsed =
      compat::browser::ParseJson(std::string_view(text.GetString(), text.GetSize()), limits);
  // Refused with the same code as a failed Run, but without a report.
  if (!parsed.ok) {
    call_.SetError(kRefused);
    return;
  }
  call_.AddResult(std::move(parsed.value));
}

}  // namespace

ECallOutcome ServeGetProductsInfo(ExtensionCall& call) {
  ProductsInfo(call).Serve();
  return ECallOutcome::Served;
}
