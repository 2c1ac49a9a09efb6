// The products information: real encrypted "gameinfo.dat" and "gameinfo.cch"
// files in a temporary folder, the rating mapping and images of a provider
// double, and the reply the page receives or the failure it is told of.

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "ProductManager.h"
#include "games/EncryptedFile.h"
#include "host/testing/PageCallFixture.h"

namespace {

// A double for the page's resources: file contents come from a map and rating images from a set,
// both public, so that a test can change them between two calls. The URL methods do nothing of use
// here and exist because the interface asks for them.
class RatingFiles : public PageResources {
 public:
  std::string NormaliseUrl(const std::string& url) const override { return url; }
  void AddCachedUrls(const std::vector<std::string>&) override {}
  void DeleteCachedUrls(const std::vector<std::string>&) override {}
  std::vector<bool> AreUrlsCached(const std::vector<std::string>&) override { return {}; }
  // A path missing from the map answers nullopt, which is how a test makes a file absent. The
  // bytes carry no terminating zero.
  std::optional<std::vector<unsigned char>> GetFileData(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return std::vector<unsigned char>(it->second.begin(), it->second.end());
  }
  // The match is on the whole relative path, so the set must hold names exactly as the served call
  // builds them: system in lower case, an optional language folder, then the file, as in
  // "usk/de/usk12.png".
  bool HasRatingFile(const std::string& name) override { return images.count(name) != 0; }
  std::map<std::string, std::string> files;
  std::set<std::string> images;
};

// One cache entry: the project's id and its JSON bytes as stored.
struct Project {
  std::string id;
  std::string json;
};

// Writes the cache tables by hand, without a generated schema. The numbers 4, 6 and 8 are vtable
// offsets, meaning a table's first, second and third field. The root holds the list of entries, an
// entry holds its id, a number and a data table, and the data table holds the JSON bytes.
std::string BuildCache(const std::vector<Project>& projects) {
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<void>> entries;
  for (const Project& project : projects) {
    // FlatBuffers allows no vector, string or other table to be created while a table is open, so
    // the children are finished before each StartTable. The length is explicit, which keeps a zero
    // byte inside the JSON.
    auto json = builder.CreateVector(reinterpret_cast<const uint8_t*>(project.json.data()), project.json.size());
    auto start = builder.StartTable();
    builder.AddOffset(4, json);
    flatbuffers::Offset<void> data(builder.EndTable(start));
    auto id = builder.CreateString(project.id);
    start = builder.StartTable();
    // The last argument is the field's default. A value equal to it would be left out of the
    // table, so 7 is stored.
    builder.AddElement<uint64_t>(6, 7, 0);
    builder.AddOffset(4, id);
    builder.AddOffset(8, data);
    entries.push_back(flatbuffers::Offset<void>(builder.EndTable(start)));
  }
  auto list = builder.CreateVector(entries);
  auto start = builder.StartTable();
  builder.AddOffset(4, list);
  builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// The plain cache file: the 32-bit size, then the compressed data.
std::string CacheFile(const std::string& buffer) {
  // The extra 1024 bytes leave room for small input that grows when compressed. The variable size
  // is the room on the way in and the length of the compressed data when the file is put together
  // below.
  std::vector<unsigned char> out(buffer.size() + 1024);
  unsigned size = static_cast<unsigned>(out.size());
  EXPECT_EQ(Rovanel::ProductManager::CompressData(reinterpret_cast<const unsigned char*>(buffer.data()),
                                                  static_cast<unsigned>(buffer.size()), out.data(), size),
            Rovanel::EProductErrorCode_Success);
  std::string file(4, '\0');
  // Lowest byte first: a buffer of 300 bytes, 0x12C, starts the file with 2C 01 00 00. The size is
  // that of the plain buffer, not of the compressed data.
  for (int i = 0; i < 4; ++i) file[static_cast<size_t>(i)] = static_cast<char>(buffer.size() >> (8 * i));
  return file + std::string(reinterpret_cast<const char*>(out.data()), size);
}

// Six entries, of which only "a" and "d" reach the reply. "b" has no cache entry in the fixture,
// two entries lack a text id, and the cached JSON of "c" is broken.
const char* const kProducts =
    R"([{"id":"a","name":"A","status_id":1},{"id":"b","name":"B"},{"name":"no id"},{"id":3},)"
    R"({"id":"c"},{"id":"d","name":"D"}])";
// The systems are upper case in the first mapping and lower case in the second, and the cached
// label "T" meets the key "t", so the lookups pass only if case is levelled out.
const char* const kRatings =
    R"({"country-mapping":{"de":"USK","default":"ESRB"},)"
    R"("rating-mapping":{"usk":{"12":"usk12.png"},"esrb":{"t":"esrb-t.png"}}})";

// Every test starts from sources that work and then changes one of them. With the country "DE" the
// path is: "de" gives USK, the label "12" gives usk12.png, and the image is found at
// usk/de/usk12.png.
class ProductsInfoCallTest : public PageCallFixture {
 protected:
  ProductsInfoCallTest() {
    application_.workingFolder = folder_ / "work";
    std::filesystem::create_directories(application_.workingFolder);
    resources_ = std::make_shared<RatingFiles>();
    application_.resources = resources_;
    resources_->files["ratings.json"] = kRatings;
    resources_->images = {"usk/de/usk12.png", "esrb/esrb-t.png"};
    harness_.Manager().SetCountryCode("DE");
    WriteProducts(kProducts);
    // One entry for each way of reading the cached text: "a" ends with a zero byte, "c" lacks its
    // closing brace, and "d" has no zero byte. "b" is left out on purpose of the list, so it has
    // nothing to be completed with.
    WriteCache(CacheFile(BuildCache({
        {"a", R"({"product_id":7,"name":"A2","rating":{"usk":{"label":"12","descriptions":["Violence"]},)"
              R"("esrb":{"label":"T"}}})" + std::string(1, '\0')},
        {"c", std::string("{\"broken\"") + '\0'},
        // Without its zero byte: the text ends with the vector.
        {"d", R"({"branch_id":71})"},
    })));
  }

  // The key and counter are parsed from the application's own settings, so the served call can
  // decrypt what is written here. ASSERT_TRUE needs a void function and leaves only this helper:
  // the caller runs on after a failure.
  void Write(const char* name, const std::string& plain) {
    AesKey key{}, counter{};
    ASSERT_TRUE(ParseAesKey(application_.gameInfoKeyHex, key));
    ASSERT_TRUE(ParseAesKey(application_.gameInfoCounterStartHex, counter));
    ASSERT_TRUE(WriteEncryptedFile(application_.workingFolder + "/" + name, key, counter, plain.data(), plain.size()));
  }
  void WriteProducts(const std::string& json) { Write("gameinfo.dat", json); }
  void WriteCache(const std::string& plain) { Write("gameinfo.cch", plain); }
  // Keeps only the lines that start with "event ", so that tests can compare the whole list
  // without other telemetry getting in the way.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const std::string& line : harness_.telemetry.Lines()) {
      if (line.rfind("event ", 0) == 0) events.push_back(line);
    }
    return events;
  }

  std::shared_ptr<RatingFiles> resources_;
};

TEST_F(ProductsInfoCallTest, ProductsCompletedWithTheirCachedInformationAndRating) {
  // The second element is the result code and the fourth the products. Cached values win over
  // those of the products file: "A" becomes "A2" and the name moves to its place in the cached
  // order, while "status_id" stays. The text comparison makes key order count.
  EXPECT_EQ(Call("ClientExtensionGetProductsInfo"),
            R"([5,0,"",[{"id":"a","status_id":1,"product_id":7,"name":"A2",)"
            R"("rating":{"usk":{"label":"12","descriptions":["Violence"]},"esrb":{"label":"T"}},)"
            R"("ratingInfo":{"filename":{"de":"usk/de/usk12.png"},"descriptions":["Violence"]}},)"
            R"({"id":"d","name":"D","branch_id":71}]])");
  // Only the unreadable cached information is reported.
  EXPECT_EQ(Events(), std::vector<std::string>{"event Unable to parse gameinfo.dat 2.1.0.10.6.1987"});

  // A country outside the mapping takes the default system; the image
  // without a language folder serves every language.
  harness_.Manager().SetCountryCode("zz");
  // "zz" falls back to ESRB, where "T" leads to esrb-t.png. That rating has no descriptions, so
  // the reply carries an empty list instead of leaving the key out.
  std::string reply = Call("ClientExtensionGetProductsInfo");
  EXPECT_NE(reply.find(R"("ratingInfo":{"filename":{"en":"esrb/esrb-t.png","fr":"esrb/esrb-t.png",)"
                       R"("it":"esrb/esrb-t.png","de":"esrb/esrb-t.png","es":"esrb/esrb-t.png",)"
                       R"("pl":"esrb/esrb-t.png","ru":"esrb/esrb-t.png"},"descriptions":[]})"),
            std::string::npos)
      << reply;
  // Missing images only leave languages out.
  resources_->images.clear();
  reply = Call("ClientExtensionGetProductsInfo");
  EXPECT_NE(reply.find(R"("ratingInfo":{"filename":{},"descriptions":[]})"), std::string::npos) << reply;
  // A label that maps to no image leaves the rating out.
  resources_->files["ratings.json"] = R"({"country-mapping":{"default":"ESRB"},"rating-mapping":{"esrb":{"m":"m.png"}}})";
  // Only "m" is mapped now, so the label "T" finds nothing. The product itself must still be in
  // the reply, which the last check makes sure of.
  reply = Call("ClientExtensionGetProductsInfo");
  EXPECT_EQ(reply.find("ratingInfo"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("id":"a")"), std::string::npos) << reply;
}

// The fixture's country is "DE", so a call that did not wait would pick the USK image. Finding the
// ESRB image proves that the country was read after the thread had set it.
TEST_F(ProductsInfoCallTest, WaitsForTheSessionThreadsStartUpBeforeTheCountry) {
  ready_ = false;
  std::thread startUp([this] {
    // The pause gives the call time to start while ready_ is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    harness_.Manager().SetCountryCode("zz");
    // Set after the country: in the other order the call could go on with "DE".
    ready_ = true;
  });
  std::string reply = Call("ClientExtensionGetProductsInfo");
  startUp.join();
  EXPECT_NE(reply.find("esrb/esrb-t.png"), std::string::npos) << reply;
}

TEST_F(ProductsInfoCallTest, EachFailingSourceAnswers19AndIsReported) {
  // The only product has an empty cached object and so no rating data, which shows that the rating
  // mapping is checked regardless.
  const std::string fine = BuildCache({{"a", "{}"}});
  // Each case names itself, damages one source and gives the one event expected. Causes can share
  // an event, as the damaged cache sizes and data do.
  const struct {
    const char* what;
    std::function<void()> damage;
    const char* event;
  } cases[] = {
      {"no products file", [&] { std::filesystem::remove(application_.workingFolder + "/gameinfo.dat"); },
       "Unable to decrypt gameinfo.dat 2.27.0.10.6.1855"},
      {"products not an array", [&] { WriteProducts(R"({"id":"a"})"); }, "Unable to parse gameinfo.dat 2.1.0.10.6.1867"},
      {"products not JSON", [&] { WriteProducts("[{"); }, "Unable to parse gameinfo.dat 2.1.0.10.6.1867"},
      {"no cache", [&] { std::filesystem::remove(application_.workingFolder + "/gameinfo.cch"); },
       "Unable to decrypt gameinfo.cch 2.27.0.10.6.1877"},
      {"cache shorter than its size", [&] { WriteCache("abc"); }, "Unable to decompress gameinfo.dat 2.27.0.10.6.1890"},
      {"cache announcing too much",
       [&] {
         // With the top byte 0x04 and the lowest 0x01 the announced size is at least 0x04000001,
         // or 67108865 bytes, just over 64 MiB, while the compressed data stays as it was.
         std::string file = CacheFile(fine);
         file[3] = 0x04;
         file[0] = 0x01;
         WriteCache(file);
       },
       "Unable to decompress gameinfo.dat 2.27.0.10.6.1890"},
      {"cache not compressed", [&] { WriteCache(std::string("\x10\0\0\0", 4) + "not compressed"); },
       "Unable to decompress gameinfo.dat 2.27.0.10.6.1890"},
      {"cache not the tables", [&] { WriteCache(CacheFile(std::string(64, '\xff'))); },
       "Unable to parse gameinfo.dat 2.1.0.10.6.1899"},
      {"no rating mapping file", [&] { resources_->files.clear(); }, "Unable to parse rating.dch 2.1.0.10.6.1910"},
      {"rating file not an object", [&] { resources_->files["ratings.json"] = "[]"; },
       "Unable to parse rating.dch 2.1.0.10.6.1910"},
      {"no country mapping", [&] { resources_->files["ratings.json"] = R"({"rating-mapping":{}})"; },
       "Unable to parse rating.dch 2.1.0.10.6.1919"},
      {"neither the country nor a default",
       [&] { resources_->files["ratings.json"] = R"({"country-mapping":{"fr":"PEGI"},"rating-mapping":{}})"; },
       "Unable to parse rating.dch 2.1.0.10.6.1937"},
      {"a system that is not text",
       [&] { resources_->files["ratings.json"] = R"({"country-mapping":{"de":5,"default":"ESRB"}})"; },
       "Unable to parse rating.dch 2.1.0.10.6.1937"},
      // Even when no product has rating data.
      {"no rating mapping", [&] { resources_->files["ratings.json"] = R"({"country-mapping":{"de":"USK"}})"; },
       "Unable to parse rating.dch 2.1.0.10.6.1948"},
      {"no labels for the system",
       [&] { resources_->files["ratings.json"] = R"({"country-mapping":{"de":"USK"},"rating-mapping":{"esrb":{}}})"; },
       "Unable to parse rating.dch 2.1.0.10.6.1956"},
  };
  // The sources are written anew each time because a case may have removed a file or emptied the
  // map.
  for (const auto& c : cases) {
    // Each case starts from sources that work.
    WriteProducts(kProducts);
    WriteCache(CacheFile(fine));
    resources_->files["ratings.json"] = kRatings;
    // The first eight characters cover the success code, so a later failure can only come from the
    // damage. A mismatch here ends the whole test, not just the case.
    ASSERT_EQ(Call("ClientExtensionGetProductsInfo").substr(0, 8), R"([5,0,"",)") << c.what;
    // Drops what the working call reported, leaving only the events of the damaged one.
    harness_.telemetry.Clear();
    c.damage();
    // A failure reply ends after the empty text: there is no fourth element, not even an empty
    // list.
    EXPECT_EQ(Call("ClientExtensionGetProductsInfo"), R"([5,19,""])") << c.what;
    EXPECT_EQ(Events(), std::vector<std::string>{std::string("event ") + c.event}) << c.what;
  }
}

}  // namespace
