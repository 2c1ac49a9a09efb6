/*
 * These tests drive the page's resource provider through its public calls and compare answers,
 * recorded events and hook calls with fixed expectations. The fixture gives each of its tests a
 * fresh temporary folder, into which packs or plain files are written before the provider opens
 * them; its hooks point back into the fixture, so what the provider reports lands in vectors the
 * test can inspect. Fetches are played by hand: a request answered with Fetch carries a callback,
 * and the test calls it with a made-up answer. Two tests need no folder: one checks address
 * normalisation, the other the response handler.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "EncryptedFile.h"
#include "OfflineMode.h"
#include "games/PackWriter.h"
#include "os/TestFolder.h"
#include "host/resources/CefInternalResourceHandler.h"
#include "host/resources/CefInternalResourceManager.h"
#include "host/resources/ResourcePath.h"

namespace fs = std::filesystem;
using compat::browser::FetchedResource;
using compat::browser::ResourceRequest;
using compat::browser::ResourceResponse;
using EAction = ResourceResponse::EAction;

namespace {


// The parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed before the function returns and a provider may open
// it at once.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes a pack with the key and counter start that kPagePacks lists for this kind, so the kind
// must match the file name or the provider cannot read what was written. The enumerator is used
// directly as the table index.
bool WritePack(const fs::path& path, EPagePack which, const std::map<std::string, std::string>& files) {
  AesKey key{}, counter{};
  ParseAesKey(kPagePacks[which].keyHex, key);
  ParseAesKey(kPagePacks[which].counterStartHex, counter);
  // The leading :: picks the global writer from PackWriter.h; without it the name would find this
  // helper first.
  return ::WritePack(path.string(), key.data(), counter.data(), files);
}

// Built from pointer and length, not as a C string, so a body with zero bytes is compared whole.
std::string BodyOf(const ResourceResponse& response) {
  return std::string(reinterpret_cast<const char*>(response.body.data()), response.body.size());
}

ResourceRequest Request(const std::string& url) {
  ResourceRequest request;
  request.url = url;
  request.method = "GET";
  return request;
}

// One recorded telemetry call, its fields in the order of sendEvent's arguments, so the hook can
// fill it with a plain brace list.
struct Event {
  std::string name, code, text1, text2;
};

// The hooks handed out hold pointers into this object, so a provider must not outlive it.
// Providers are locals of the test bodies: they are destroyed before TearDown, and what a
// destructor still saves finds the folder in place.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char pattern[] = "/tmp/host-resources-XXXXXX";
    // A fatal failure in SetUp makes the test body be skipped, so no test runs with an empty
    // folder name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  CefInternalResourceManager::Hooks Hooks() {
    CefInternalResourceManager::Hooks hooks;
    // Recording every event unfiltered lets tests check absence as well: an empty events_ means
    // that nothing was reported.
    hooks.telemetry.sendEvent = [this](const std::string& name, const std::string& code, const std::string& t1,
                                       const std::string& t2) {
      events_.push_back({name, code, t1, t2});
    };
    // The provider gets the address of the fixture's flag, so SetOffline in the middle of a test
    // acts on a provider that already exists.
    hooks.offline = &offline_;
    // Each hook call is stored as one list, so a test can tell one call with two addresses from
    // two calls with one each.
    hooks.addCachedUrls = [this](const std::vector<std::string>& urls) { added_.push_back(urls); };
    hooks.markUrlsCached = [this](const std::vector<std::string>& urls) { marked_.push_back(urls); };
    hooks.removeCachedUrls = [this](const std::vector<std::string>& urls) { removed_.push_back(urls); };
    return hooks;
  }
  // Packs have to be written before this call, as the provider opens them while it is created.
  std::shared_ptr<CefInternalResourceManager> Make() { return CefInternalResourceManager::Create(folder_, Hooks()); }
  bool HasEvent(const std::string& name) const {
    for (const auto& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  }

  std::string folder_;
  OfflineMode offline_;
  std::vector<Event> events_;
  std::vector<std::vector<std::string>> added_, marked_, removed_;
};

TEST(ResourcePathTest, NormalisationAndMimeTypes) {
  const struct {
    const char* url;
    const char* path;
    const char* mime;
  } kCases[] = {
      {"file:///index.html", "index.html", "text/html"},
      {"file:///", "", "text/html"},
      {"https://Cdn.Example/A.png?v=1", "cdn.example/a.png", "image/png"},
      {"//Cdn.Example/b.JPG", "cdn.example/b.jpg", "image/jpeg"},
      {"file:///Fonts/X.WOFF#frag", "fonts/x.woff", "application/font-woff"},
      {"file:///fonts/x.woff2", "fonts/x.woff2", "text/plain"},
      {"file:///scripts/application.min.js", "scripts/application.min.js", "application/javascript"},
      {"file:///notes.plain", "notes.plain", "text/plain"},
      {"file:///readme", "readme", "text/html"},
  };
  for (const auto& c : kCases) {
    // The type is taken from the normalised path, not from the raw address, so a query or an
    // upper-case extension cannot change it.
    EXPECT_EQ(NormaliseResourceUrl(c.url), c.path) << c.url;
    EXPECT_EQ(GetMimeType(NormaliseResourceUrl(c.url)), c.mime) << c.url;
  }
  // The cache's keys keep scheme and host; only web addresses have one.
  const struct {
    const char* url;
    const char* key;
  } kKeys[] = {
      {"HTTPS://Cdn.Example/A.png?v=1#f", "https://cdn.example/a.png"},
      {"http://cdn.example/a.png", "http://cdn.example/a.png"},
      {"//Cdn.Example/b.JPG", "http://cdn.example/b.jpg"},
      {"file://cdn.example/a.png", ""},
      {"file:///index.html", ""},
      {"httpfoo://cdn.example/a.png", ""},
      {"data:image/png;base64,AAAA", ""},
      {"cdn.example/a.png", ""},
      {"https://", ""},
  };
  for (const auto& c : kKeys) EXPECT_EQ(CacheKeyOfUrl(c.url), c.key) << c.url;
  // The older name is the key without its scheme, so the http and the https address of one file
  // share a single older name.
  EXPECT_EQ(LegacyCacheKey("https://cdn.example/a.png"), "cdn.example/a.png");
}

// The four files built into the program are the page's own build, served by
// their file addresses without a copy.
TEST_F(ResourcesTest, EmbeddedPageFiles) {
  // The folder is still empty here, so whatever is served below can come from the built-in files
  // alone.
  auto provider = Make();
  const fs::path dist = QUORIN_PAGE_DIST;
  const struct {
    const char* url;
    const char* file;
    // Position in the built-in table, which is what FindEmbeddedFileOrIndex returns; it is not the
    // order of these cases.
    size_t index;
    const char* mime;
  } kCases[] = {
      {"file:///index.html", "index.html", 1, "text/html"},
      {"file:///", "index.html", 1, "text/html"},
      {"file:///scripts/application.min.js", "scripts/application.min.js", 2, "application/javascript"},
      {"file:///Styles/Application.min.CSS?x=1", "styles/application.min.css", 3, "text/css"},
      {"file:///build.txt", "build.txt", 0, "text/plain"},
  };
  for (const auto& c : kCases) {
    const ResourceResponse response = provider->GetResourceResponse(Request(c.url));
    ASSERT_EQ(response.action, EAction::Respond) << c.url;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mimeType, c.mime) << c.url;
    // Compared with the page build on disk, so the test fails when the program was built from a
    // different page build than the one in that folder.
    EXPECT_EQ(BodyOf(response), compat::ReadAll((dist / c.file).string())) << c.url;
    EXPECT_EQ(provider->FindEmbeddedFileOrIndex(NormaliseResourceUrl(c.url)), c.index) << c.url;
  }
  // The exact lookup does not turn the empty path into "index.html"; that is left to the OrIndex
  // variant. "scripts" counts as a folder there, but none of the built-in files is an index page
  // inside it, so nothing is found.
  EXPECT_EQ(provider->FindEmbeddedFile(""), std::nullopt);
  EXPECT_EQ(provider->FindEmbeddedFileOrIndex("scripts"), std::nullopt);
  // The missing packs were reported, and nothing else.
  EXPECT_TRUE(HasEvent("Unable to open file content.dch"));
}

// Writes all four packs, with the name "both" in the content pack and in the URL cache, to show
// which pack answers and under which source number.
TEST_F(ResourcesTest, PacksInTheirOrderWithSourceNumbers) {
  ASSERT_TRUE(WritePack(folder_ + "/content.dch", kPackContent,
                        {{"images/logo.png", "content-png"}, {"fonts/icons.xyz", "font"}, {"both", "content"}}));
  ASSERT_TRUE(WritePack(folder_ + "/cachedata.dch", kPackCacheData, {{"both", "cache"}}));
  ASSERT_TRUE(WritePack(folder_ + "/rating.dch", kPackRating, {{"pegi_12.png", "rating"}}));
  ASSERT_TRUE(WritePack(folder_ + "/gamemedia.dch", kPackGameMedia, {{"game/hero.jpg", "media"}}));
  auto provider = Make();
  // With four readable packs, opening is silent; an event here would mean that a helper wrote a
  // pack the provider cannot open.
  EXPECT_TRUE(events_.empty());

  // Pack names are stored in lower case and the request is lowered before the lookup, so
  // "Images/LOGO.PNG" finds "images/logo.png".
  const ResourceResponse png = provider->GetResourceResponse(Request("file:///Images/LOGO.PNG"));
  ASSERT_EQ(png.action, EAction::Respond);
  EXPECT_EQ(png.mimeType, "image/png");
  EXPECT_EQ(BodyOf(png), "content-png");
  const ResourceResponse font = provider->GetResourceResponse(Request("file:///fonts/icons.xyz"));
  EXPECT_EQ(font.mimeType, "text/plain");
  EXPECT_EQ(BodyOf(font), "font");

  // The source number tells which pack gave the bytes: 7 content, 8 game media, 9 rating. "both"
  // must come from content with 7, although the cache holds the same name.
  const struct {
    const char* path;
    const char* bytes;
    int source;
  } kCases[] = {{"both", "content", 7},
                {"game/hero.jpg", "media", 8},
                {"pegi_12.png", "rating", 9},
                {"images/logo.png", "content-png", 7}};
  for (const auto& c : kCases) {
    auto file = provider->ReadFromPacks(c.path);
    ASSERT_TRUE(file) << c.path;
    EXPECT_EQ(std::string(file->bytes.begin(), file->bytes.end()), c.bytes);
    EXPECT_EQ(file->source, c.source) << c.path;
  }
  EXPECT_FALSE(provider->ReadFromPacks("missing.png"));
  EXPECT_TRUE(provider->HasRatingFile("pegi_12.png"));
  // The file exists, but in the content pack; HasRatingFile asks the rating pack alone.
  EXPECT_FALSE(provider->HasRatingFile("images/logo.png"));
  // The URL data cache is none of the page's packs.
  EXPECT_EQ(BodyOf(provider->GetResourceResponse(Request("file:///both"))), "content");
  auto data = provider->GetFileData("game/hero.jpg");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 5u);
}

// A pack that cannot be opened must not stop the provider from being created: it is reported,
// holds no files, and the other sources go on answering.
TEST_F(ResourcesTest, DamagedPackIsReportedAndServesNothing) {
  // 300 equal bytes: the file is there and can be read, but it is no valid pack, which is a
  // different case from a missing file.
  WriteText(folder_ + "/content.dch", std::string(300, 'x'));
  auto provider = Make();
  bool reported = false;
  for (const auto& e : events_) {
    // rfind with position 0 can match at the very start alone, so the first half tests for a code
    // beginning with "2."; the second half looks for the fixed tail. Should several events carry
    // this name, the last one decides.
    if (e.name == "Unable to open file content.dch")
      reported = e.code.rfind("2.", 0) == 0 && e.code.find(".7.2.162") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(provider->HasPackFile("images/logo.png"));
  // A file address that no source holds gets a finished 404 answer; it is not handed back to the
  // browser, which could read the disk itself.
  EXPECT_EQ(provider->GetResourceResponse(Request("file:///images/logo.png")).status, 404);
  // The embedded page is still served.
  EXPECT_EQ(provider->GetResourceResponse(Request("file:///index.html")).status, 200);
}

// A pack whose copy of a file is damaged is reported, and the next pack that
// holds the name answers.
TEST_F(ResourcesTest, DamagedFileInOnePackFallsThroughToTheNext) {
  std::string noise(4000, '\0');
  // Varied bytes computed from the index, the same on every run. The shift binds before the XOR:
  // for i = 1, 7919 >> 3 is 989, 989 ^ 1 is 988, and the cast keeps the low byte, 0xDC.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919u) >> 3 ^ i);
  ASSERT_TRUE(WritePack(folder_ + "/gamemedia.dch", kPackGameMedia, {{"game/hero.jpg", noise}}));
  {
    // The file's compressed bytes end the pack: spoil the last one.
    std::fstream pack(folder_ + "/gamemedia.dch", std::ios::in | std::ios::out | std::ios::binary);
    pack.seekg(-1, std::ios::end);
    const char last = static_cast<char>(pack.get());
    // Reading the byte moved the position to the end of the file, so it is set back; a file stream
    // also needs a seek between reading and writing.
    pack.seekp(-1, std::ios::end);
    // XOR with a value other than zero changes the byte whatever it was, so the damage is certain.
    // The stream closes at the end of this block, before the provider opens the pack.
    pack.put(static_cast<char>(last ^ 0x5a));
  }
  ASSERT_TRUE(WritePack(folder_ + "/content.dch", kPackContent, {{"game/hero.jpg", "content copy"}}));
  auto provider = Make();
  // Opening has already reported the packs that were not written here. Clearing leaves just what
  // the read itself reports, which the count of one below relies on.
  events_.clear();
  auto file = provider->ReadFromPacks("game/hero.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(std::string(file->bytes.begin(), file->bytes.end()), "content copy");
  // Source 7 proves that the content pack answered after the damaged copy in the game media pack
  // was passed over.
  EXPECT_EQ(file->source, 7);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "Unable to get file game/hero.jpg from file gamemedia.dch");
  EXPECT_NE(events_[0].code.find(".0.8.2.352"), std::string::npos) << events_[0].code;
}

// File addresses reach the disk only inside the named local folders; every
// other one is refused, and other schemes are left to the browser.
TEST_F(ResourcesTest, FileAddressesStayInsideTheLocalFolders) {
  const std::string eula = folder_ + "/Program/EULA";
  WriteText(eula + "/12/Licence Text.rtf", "the agreement");
  WriteText(folder_ + "/Program/secret.txt", "secret");
  // The link lies inside the permitted folder but its target does not, so a check of the written
  // path alone would let it through.
  fs::create_symlink(folder_ + "/Program/secret.txt", eula + "/12/link.txt");
  auto hooks = Hooks();
  // The folder is given with a trailing slash here and without one in the next test; both forms
  // have to work.
  hooks.localFolders = {eula + "/"};
  auto provider = CefInternalResourceManager::Create(folder_, hooks);

  // To find this file the escape %20 must become a space and the capitals must survive, so the
  // lower-cased path used for the packs will not do for local files.
  const ResourceResponse served = provider->GetResourceResponse(Request("file://" + eula + "/12/Licence%20Text.rtf"));
  ASSERT_EQ(served.action, EAction::Respond);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(BodyOf(served), "the agreement");

  // In turn: climbing out with "..", the same with escaped dots, the link, an escaped zero byte
  // that would cut a C path short, an incomplete escape, a folder instead of a file, the permitted
  // folder itself, a sibling whose name merely begins like it, and paths elsewhere on the disk,
  // one of them with the scheme in capitals.
  const std::string refused[] = {
      "file://" + eula + "/12/../../secret.txt",
      "file://" + eula + "/12/%2e%2e/%2E%2E/secret.txt",
      "file://" + eula + "/12/link.txt",
      "file://" + eula + "/12/Licence%20Text.rtf%00.png",
      "file://" + eula + "/12/Licence%2",
      "file://" + eula + "/12",
      "file://" + eula,
      "file://" + eula + "x/12/Licence%20Text.rtf",
      "file:///etc/passwd",
      "file:///../../etc/passwd",
      "FILE:///etc/hostname",
  };
  for (const auto& url : refused) {
    const ResourceResponse response = provider->GetResourceResponse(Request(url));
    EXPECT_EQ(response.action, EAction::Respond) << url;
    EXPECT_EQ(response.status, 404) << url;
    // The body is the same for every refusal, so the page cannot tell a forbidden file from a
    // missing one.
    EXPECT_EQ(BodyOf(response), "Not found") << url;
  }
  EXPECT_EQ(provider->GetResourceResponse(Request("https://cdn.example/a.png")).action, EAction::Default);
}

// Addresses put together from the pieces hostile ones are made of: none
// serves the file beside the local folder, and none fails.
TEST_F(ResourcesTest, HostileAddressesNeverLeaveTheLocalFolder) {
  WriteText(folder_ + "/a/inside.txt", "inside");
  WriteText(folder_ + "/outside.txt", "outside");
  auto hooks = Hooks();
  hooks.localFolders = {folder_ + "/a"};
  auto provider = CefInternalResourceManager::Create(folder_, hooks);
  // The first prefix is listed twice on purpose of weight: two draws in seven start at the real
  // folder, where the pieces can lead to an existing file.
  const std::string prefixes[] = {"file://" + folder_,
                                  "file://" + folder_,
                                  "file://localhost" + folder_,
                                  "FILE://" + folder_,
                                  "file:///",
                                  "https://x.test",
                                  ""};
  const std::string pieces[] = {"/", "a",   "..",     ".",     "%2e",        "%2F",         "%00", "%",  "?",
                                "#", "/a/", "%2E%2E", "a/../", "inside.txt", "outside.txt", "\\",  "//", "%41"};
  const size_t prefixCount = sizeof(prefixes) / sizeof(prefixes[0]);
  const size_t count = sizeof(pieces) / sizeof(pieces[0]);
  // A fixed start value makes the 30000 addresses the same on every run, so an address printed by
  // a failure can be reproduced.
  uint32_t state = 7;
  auto next = [&state](size_t n) {
    // A linear congruential generator that relies on unsigned wrap-around; the upper half of the
    // state is used because the low bits repeat after short periods. From 7 the state becomes
    // 3429651764, its upper half is 52332, and 52332 % 7 = 0 picks the first prefix.
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  // Guards against a test that passes because everything is refused. The folder prefix followed by
  // "/a/" and "inside.txt", for example, has to be served.
  size_t insideServed = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string url = prefixes[next(prefixCount)];
    // n is drawn once, before the first piece, and lies between 0 and 6, so a bare prefix is tried
    // too.
    for (size_t k = 0, n = next(7); k < n; ++k) url += pieces[next(count)];
    const ResourceResponse response = provider->GetResourceResponse(Request(url));
    const std::string body = BodyOf(response);
    ASSERT_NE(body, "outside") << url;
    if (body == "inside") ++insideServed;
  }
  EXPECT_GT(insideServed, 0u);  // the pieces do reach the folder's own file
}

// A registered address is fetched through the browser while online, stored
// once the last pending one has come, and served from the pack from then on,
// also after a restart and offline.
TEST_F(ResourcesTest, RegisteredAddressesAreFetchedOnceAndKept) {
  const std::string a = "https://cdn.example/a.png";
  const std::string b = "https://cdn.example/b.png";
  {
    auto provider = Make();
    provider->AddCachedUrls({CacheKeyOfUrl(a)});
    // Mixes a new address, a repeated one and a file address, whose key is empty. The hook's
    // second list must hold a once and b, with no empty entry.
    provider->AddCachedUrls({CacheKeyOfUrl(b), CacheKeyOfUrl(a), CacheKeyOfUrl("file:///c.png")});
    ASSERT_EQ(added_.size(), 2u);
    EXPECT_EQ(added_[1], (std::vector<std::string>{"https://cdn.example/a.png", "https://cdn.example/b.png"}));

    ResourceResponse first = provider->GetResourceResponse(Request(a));
    // The query is no part of the key, so this is the same address as the first. Both requests
    // arrive before an answer does, so both are told to fetch, and the first good answer wins.
    ResourceResponse second = provider->GetResourceResponse(Request(a + "?again"));
    ASSERT_EQ(first.action, EAction::Fetch);
    ASSERT_EQ(second.action, EAction::Fetch);
    // A failed or unsuccessful answer is never kept; the address stays pending.
    FetchedResource failed;
    failed.ok = false;
    first.onFetched(failed);
    FetchedResource missing{true, "", 404, "Not Found", {}, "gone"};
    first.onFetched(missing);
    EXPECT_TRUE(provider->IsUrlPending("https://cdn.example/a.png"));

    // The parameter after the semicolon is dropped: the type served after the restart is
    // "image/webp".
    FetchedResource good{true, "", 200, "OK", {{"content-type", "image/webp; q=1"}}, "A-bytes"};
    first.onFetched(good);
    FetchedResource later{true, "", 200, "OK", {}, "A-later"};
    second.onFetched(later);  // no longer pending: discarded
    EXPECT_FALSE(provider->IsUrlPending("https://cdn.example/a.png"));
    EXPECT_EQ(provider->AreUrlsCached({"https://cdn.example/a.png"}), std::vector<bool>{false});  // waits for b
    EXPECT_TRUE(marked_.empty());

    // Offline, a pending address is not fetched and falls through to the browser.
    offline_.SetOffline(true);
    EXPECT_EQ(provider->GetResourceResponse(Request(b)).action, EAction::Default);
    offline_.SetOffline(false);
    ResourceResponse fetchB = provider->GetResourceResponse(Request(b));
    ASSERT_EQ(fetchB.action, EAction::Fetch);
    // This answer names no type, so after the restart b is served with the type of its extension,
    // image/png.
    fetchB.onFetched(FetchedResource{true, "", 200, "OK", {}, "B-bytes"});
    // The last pending address has come, so both bodies are written and one call reports them
    // together.
    ASSERT_EQ(marked_.size(), 1u);
    EXPECT_EQ(marked_[0], (std::vector<std::string>{"https://cdn.example/a.png", "https://cdn.example/b.png"}));
    EXPECT_EQ(provider->AreUrlsCached(
                  {"https://cdn.example/a.png", "https://cdn.example/b.png", "https://cdn.example/c.png"}),
              (std::vector<bool>{true, true, false}));
  }
  offline_.SetOffline(true);
  // The first provider is gone and the flag says offline, so what this one serves can come from
  // the pack on disk alone.
  auto restarted = Make();
  const ResourceResponse cached = restarted->GetResourceResponse(Request(a));
  ASSERT_EQ(cached.action, EAction::Respond);
  EXPECT_EQ(BodyOf(cached), "A-bytes");
  EXPECT_EQ(cached.mimeType, "image/webp");  // the answer's own type, not the extension's
  EXPECT_EQ(restarted->GetResourceResponse(Request(b)).mimeType, "image/png");

  restarted->AddCachedUrls({"https://cdn.example/c.png"});
  // Deleting covers both states: a is stored in the pack, c is merely registered and still
  // pending.
  restarted->DeleteCachedUrls({"https://cdn.example/a.png", "https://cdn.example/c.png"});
  EXPECT_FALSE(restarted->IsUrlPending("https://cdn.example/c.png"));
  EXPECT_EQ(restarted->AreUrlsCached({"https://cdn.example/a.png", "https://cdn.example/b.png"}),
            (std::vector<bool>{false, true}));
  ASSERT_EQ(removed_.size(), 1u);
  // The hook gets every deleted address twice, as its key and as the older name without scheme, so
  // a record under either form goes away.
  EXPECT_EQ(removed_[0], (std::vector<std::string>{"https://cdn.example/a.png", "cdn.example/a.png",
                                                   "https://cdn.example/c.png", "cdn.example/c.png"}));
  EXPECT_EQ(restarted->GetResourceResponse(Request(a)).action, EAction::Default);
}

// A file address of another host names nothing in the cache, whatever the
// cache holds for the same host and path: outside content that leads the
// page there gets a refusal, not the web answer (which a document of the
// page's own scheme would then run with the page's rights). Web addresses
// keep their scheme; answers stored under the older scheme-less names still
// serve their web address.
TEST_F(ResourcesTest, FileAddressesAreNeverAnsweredFromTheCache) {
  const std::string attack = "<script>window.ClientExtensionUninstallGame()</script>";
  // The cache holds one entry under the older name, one under a full key, and one that shares its
  // name with a content file, so each way of mixing up the two stores would show.
  ASSERT_TRUE(WritePack(folder_ + "/cachedata.dch", kPackCacheData,
                        {{"evil.test/x", attack}, {"https://evil.test/y", attack}, {"fonts/icons.woff", attack}}));
  ASSERT_TRUE(WritePack(folder_ + "/content.dch", kPackContent, {{"fonts/icons.woff", "font"}}));
  auto provider = Make();
  provider->AddCachedUrls({CacheKeyOfUrl("https://evil.test/z")});
  for (const char* url : {"file://evil.test/x", "file://evil.test/y", "file://evil.test/z", "file:///evil.test/x",
                          "file://EVIL.test/x?q"}) {
    const ResourceResponse response = provider->GetResourceResponse(Request(url));
    EXPECT_EQ(response.action, EAction::Respond) << url;
    EXPECT_EQ(response.status, 404) << url;
  }
  EXPECT_EQ(BodyOf(provider->GetResourceResponse(Request("file:///fonts/icons.woff"))), "font");

  EXPECT_EQ(BodyOf(provider->GetResourceResponse(Request("http://evil.test/x"))), attack) << "an older entry";
  EXPECT_EQ(BodyOf(provider->GetResourceResponse(Request("https://evil.test/y"))), attack);
  // The stored entry carries https, and a key matches with its scheme; the http address is neither
  // stored nor pending, so the browser handles it.
  EXPECT_EQ(provider->GetResourceResponse(Request("http://evil.test/y")).action, EAction::Default);
  EXPECT_EQ(provider->GetResourceResponse(Request("https://evil.test/z")).action, EAction::Fetch);
  EXPECT_EQ(provider->AreUrlsCached({"https://evil.test/x", "http://evil.test/y", ""}),
            (std::vector<bool>{true, false, false}));
  // The answer for this https address lives under the older name that the http address shares, so
  // deleting it takes the answer away from both.
  provider->DeleteCachedUrls({"https://evil.test/x"});
  EXPECT_EQ(provider->AreUrlsCached({"http://evil.test/x"}), std::vector<bool>{false});
}

// Fetched bodies wait for the last pending address, and are written when the
// provider goes; a pack that cannot be written is reported and nothing is
// recorded as stored.
TEST_F(ResourcesTest, SavingAtShutdownAndFailedSaves) {
  {
    auto provider = Make();
    provider->AddCachedUrls({"https://cdn.example/a.png", "https://cdn.example/b.png"});
    provider->GetResourceResponse(Request("https://cdn.example/a.png"))
        .onFetched(FetchedResource{true, "", 200, "OK", {}, "A"});
    EXPECT_TRUE(marked_.empty());
  }
  // The destructor wrote the waiting body. b was never fetched, so it is not reported as cached.
  ASSERT_EQ(marked_.size(), 1u);
  EXPECT_EQ(marked_[0], std::vector<std::string>{"https://cdn.example/a.png"});

  marked_.clear();
  // A regular file in the folder's place makes the paths of the packs below it impossible to open
  // or create, whatever rights the test runs with.
  const std::string blocked = folder_ + "/blocked";
  WriteText(blocked, "a file where the pack folder should be");
  auto provider = CefInternalResourceManager::Create(blocked, Hooks());
  provider->AddCachedUrls({"https://cdn.example/a.png"});
  // This is the sole pending address, so its answer triggers the save, and with it the failure, at
  // once.
  provider->GetResourceResponse(Request("https://cdn.example/a.png"))
      .onFetched(FetchedResource{true, "", 200, "OK", {}, "A"});
  EXPECT_TRUE(marked_.empty());
  bool reported = false;
  for (const auto& e : events_) {
    if (e.name == "Unable to save cache data from cachedata.dch")
      reported = e.code.find(".0.14.2.523") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  // A fetch that completes after the provider has gone is dropped.
  provider->AddCachedUrls({"https://cdn.example/late.png"});
  ResourceResponse late = provider->GetResourceResponse(Request("https://cdn.example/late.png"));
  // Drops the test's owning pointer while the fetch callback is still held. The callback must then
  // do nothing; that the call below returns is the whole check.
  provider.reset();
  late.onFetched(FetchedResource{true, "", 200, "OK", {}, "late"});
}

// Takes the handler through built-in bytes, bytes it owns, and no bytes at all. The event list is
// declared before the handler, so the sink's reference to it stays valid.
TEST(CefInternalResourceHandlerTest, ReadsReleasesAndReportsMissingData) {
  std::vector<Event> events;
  TelemetrySink telemetry;
  telemetry.sendEvent = [&](const std::string& name, const std::string& code, const std::string&, const std::string&) {
    events.push_back({name, code, {}, {}});
  };
  // Static, because the handler is given a pointer and a length for built-in data and the bytes
  // have to outlive it.
  static const unsigned char kBuiltIn[] = {'a', 'b', 'c', 'd', 'e'};
  CefInternalResourceHandler handler("text/plain", telemetry);
  handler.SetData(6, kBuiltIn, sizeof(kBuiltIn));
  EXPECT_EQ(handler.GetResponseHeaders().length, 5);
  unsigned char buffer[4];
  uint32_t read = 0;
  ASSERT_TRUE(handler.ReadResponse(buffer, 3, read));
  EXPECT_EQ(std::string(buffer, buffer + read), "abc");
  // The buffer has room for four bytes but two are left, so read comes back as 2; the caller must
  // use that count and not its own buffer size.
  ASSERT_TRUE(handler.ReadResponse(buffer, 4, read));
  EXPECT_EQ(std::string(buffer, buffer + read), "de");
  // Built-in bytes stay attached after the end: a further read ends at once.
  EXPECT_TRUE(handler.HasData());
  // After the last byte the source number reads 0, not the 6 given with the data, although the
  // bytes are still attached.
  EXPECT_EQ(handler.Source(), 0);
  // A read at the end and a read without data both return false; the event is what tells them
  // apart, and here there must be none.
  EXPECT_FALSE(handler.ReadResponse(buffer, 4, read));
  EXPECT_TRUE(events.empty());

  handler.SetData(7, std::vector<unsigned char>{'x', 'y'});
  handler.Cancel();
  EXPECT_FALSE(handler.HasData());
  // Without data the length is -1, which keeps "unknown" distinct from an empty file's 0.
  EXPECT_EQ(handler.GetResponseHeaders().length, -1);
  handler.SetData(9, std::vector<unsigned char>{'x'});
  handler.ReleaseData();
  EXPECT_FALSE(handler.ReadResponse(buffer, 4, read));
  // Exactly one event: cancelling, releasing and reading at the end were silent, and just the read
  // without data reported.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "No data to read");
  EXPECT_EQ(events[0].code, "2.16.0.0.3.71");

  CefInternalResourceHandler owned("image/png");
  owned.SetData(7, std::vector<unsigned char>{'p', 'n', 'g'});
  // Hands over type and bytes in one step, without the chunked reads used above.
  const ResourceResponse response = owned.TakeResponse();
  EXPECT_EQ(response.mimeType, "image/png");
  EXPECT_EQ(BodyOf(response), "png");
}

}  // namespace
