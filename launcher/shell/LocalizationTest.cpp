/*
 * Exercises the static Localization interface against language packs that each test writes into
 * its own temporary folder. A test packs JSON files, calls Create with a language index and the
 * pack path, and then looks keys up. Failures reach the Record sink, which appends them to
 * gFailures, so a test can check their number, order and fields. The fixture clears that shared
 * list and installs the sink before each test, and destroys the instance afterwards. Indexes used
 * here run from 0 for English to 6 for Russian, with 5 for Polish.
 */
#include "Localization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/LocPack.h"
#include "testing/TempFolder.h"

namespace {

// Holds its own copies of the texts, so a test can read them long after the sink call has
// returned. hasLogTexts tells a report without log texts from one whose texts are empty.
struct Failure {
  std::string message;
  int code, detail, component, source, line;
  std::string logText1, logText2;
  bool hasLogTexts;
};
std::vector<Failure> gFailures;

// Null log texts become "", because building a std::string from a null pointer is undefined. The
// values are matched to Failure by position, so their order must follow the order of its fields.
void Record(const LocalizationFailure& f) {
  gFailures.push_back({f.message, f.code, f.detail, f.component, f.source, f.line, f.logText1 ? f.logText1 : "",
                       f.logText2 ? f.logText2 : "", f.logText1 != nullptr || f.logText2 != nullptr});
}

// Besides real texts this holds a number, an empty object and a list, which a look-up must not
// return as text. "text" exists only here and not in the Polish file.
const std::string kEnglish = R"({"en": {"rvn": {
  "contextMenu": {"show": "Show", "quit": "Quit"},
  "text": "plain", "number": {"n": 5}, "nested": {"inner": {}}, "list": ["a"]
}}})";
const std::string kPolish = R"({"pl": {"rvn": {"contextMenu": {"show": "Pokaż", "quit": "Zakończ"}}}})";

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and outlives a single test, so entries left by an earlier one would spoil
    // the counts.
    gFailures.clear();
    Localization::SetFailureSink(&Record);
  }
  void TearDown() override {
    // Runs while the sink is still set and before temp_ is destroyed with the fixture.
    Localization::Destroy();
    Localization::SetFailureSink(nullptr);
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on.
  void Pack(const std::vector<std::pair<std::string, std::string>>& files) {
    ASSERT_TRUE(WriteLocPack(pack_, files));
  }

  // Must stay declared before pack_, whose initialiser uses it; members are initialised in order
  // of declaration.
  TempFolder temp_;
  std::string pack_ = temp_ / "loc.dch";
};

TEST_F(LocalizationTest, KeysAreMemberPathsBelowTheLanguage) {
  Pack({{"en.json", kEnglish}, {"pl.json", kPolish}});
  Localization::Create(0, pack_);
  EXPECT_TRUE(gFailures.empty());
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "Show");
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.quit"), "Quit");
  EXPECT_STREQ(Localization::GetString("rvn.text"), "plain");

  // Anything that does not walk objects down to a text answers the key
  // itself, the very pointer given.
  for (const char* key : {"rvn.contextMenu.missing", "rvn.nope.show", "rvn", "rvn.", "other.contextMenu.show",
                          "rvn.text.more", "rvn.nested.inner", "rvn.number.n", "rvn.list", "rvn..show",
                          "rvn.contextMenu.show.more", ""}) {
    // On two const char* EXPECT_EQ compares addresses, where EXPECT_STREQ compares characters; a
    // copy of the key would fail here.
    EXPECT_EQ(Localization::GetString(key), key) << key;
  }
}

TEST_F(LocalizationTest, SelectsLanguagesAndFallsBackToKeys) {
  Pack({{"en.json", kEnglish}, {"pl.json", kPolish}});
  // Before the first selection the index is 7, which selects English.
  Localization::Create(Localization::kNoLanguage, pack_);
  EXPECT_EQ(Localization::GetCurrentLanguage(), 0u);
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "Show");

  Localization::SetLanguage(5);
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "Pokaż");
  // A key only the English file has is not taken from it.
  EXPECT_STREQ(Localization::GetString("rvn.text"), "rvn.text");

  // French is not in the pack: every key shows itself.
  gFailures.clear();
  // The index moves to 1 although no document could be loaded. The single failure counted below
  // also shows that neither the look-up nor GetAllStrings reported one of its own.
  Localization::SetLanguage(1);
  EXPECT_EQ(Localization::GetCurrentLanguage(), 1u);
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "rvn.contextMenu.show");
  EXPECT_EQ(Localization::GetAllStrings(), nullptr);
  ASSERT_EQ(gFailures.size(), 1u);
  EXPECT_EQ(gFailures[0].message, "Unable to parse localization file");

  // An index past the last language selects English, and the current index then reads 0 and not 7.
  Localization::SetLanguage(7);
  EXPECT_EQ(Localization::GetCurrentLanguage(), 0u);
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "Show");
}

// Create is never called here, so each call has to cope with no instance at all.
TEST_F(LocalizationTest, WithoutAnInstanceKeysShowThemselves) {
  const char* key = "rvn.contextMenu.show";
  EXPECT_EQ(Localization::GetString(key), key);
  EXPECT_EQ(Localization::GetAllStrings(), nullptr);
  EXPECT_EQ(Localization::GetCurrentLanguage(), Localization::kNoLanguage);
  Localization::SetLanguage(3);  // nothing to do
}

TEST_F(LocalizationTest, TextsStayValidAcrossLanguageChanges) {
  Pack({{"en.json", kEnglish}, {"pl.json", kPolish}, {"de.json", "{broken"}});
  Localization::Create(0, pack_);
  // These pointers are kept across the changes below, including one to a file that does not parse,
  // and must still point at the same texts.
  const char* english = Localization::GetString("rvn.contextMenu.show");
  Localization::SetLanguage(5);
  const char* polish = Localization::GetString("rvn.contextMenu.show");
  Localization::SetLanguage(3);  // does not parse
  Localization::SetLanguage(0);
  Localization::SetLanguage(5);
  EXPECT_STREQ(english, "Show");
  EXPECT_STREQ(polish, "Pokaż");

  // Readers on other threads while the language keeps changing: each answer
  // is a whole text of one language or the key.
  std::atomic<bool> stop{false};
  // Readers only count mismatches; the expectation is checked on the main thread after they have
  // ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const char* text = Localization::GetString("rvn.contextMenu.quit");
        if (std::strcmp(text, "Quit") != 0 && std::strcmp(text, "Zakończ") != 0 &&
            std::strcmp(text, "rvn.contextMenu.quit") != 0) {
          bad.fetch_add(1);
        }
      }
    });
  }
  // Cycles through 0, 5 and 3, so i = 0, 1, 2 select English, Polish and the broken German file,
  // during which readers may get the key. The last round, i = 199, leaves Polish selected.
  for (int i = 0; i < 200; ++i) Localization::SetLanguage(i % 3 == 0 ? 0 : i % 3 == 1 ? 5 : 3);
  // Must come before the joins, since the readers loop until they see it.
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_STREQ(english, "Show");
}

TEST_F(LocalizationTest, AllStringsHandOverTheFileThenReadItAgain) {
  Pack({{"en.json", kEnglish}, {"pl.json", kPolish}});
  Localization::Create(5, pack_);
  std::unique_ptr<char[]> first = Localization::GetAllStrings();
  std::unique_ptr<char[]> second = Localization::GetAllStrings();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(first.get()), kPolish);
  EXPECT_EQ(std::string(second.get()), kPolish);
  // Both buffers are alive here, so different addresses prove that the second call did not hand
  // out the first buffer again.
  EXPECT_NE(first.get(), second.get());
  // Look-ups do not depend on the handed-over text.
  first.reset();
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "Pokaż");
}

TEST_F(LocalizationTest, DamagedPacksAreRefusedAndKeysShow) {
  Pack({{"en.json", kEnglish}});
  std::string good;
  {
    std::ifstream in(pack_, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Used to write a pack that is well formed but made with other keys than the default ones of
  // WriteLocPack.
  const unsigned char otherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* name;
    std::string bytes;  // "" with write false: no file at all
    bool write;
  };
  std::string wrongKey = temp_ / "other.dch";
  ASSERT_TRUE(WriteLocPack(wrongKey, {{"en.json", kEnglish}}, otherKey, otherKey));
  std::string wrongKeyBytes;
  {
    std::ifstream in(wrongKey, std::ios::binary);
    wrongKeyBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::vector<Case> cases = {
      {"missing", "", false},
      {"empty", "", true},
      {"garbage", std::string(300, '\x5a'), true},
      {"truncated", good.substr(0, good.size() / 2), true},
      {"wrong keys", wrongKeyBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, so that "missing" really finds none.
    std::remove(pack_.c_str());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // Create opens the pack.
    if (c.write) std::ofstream(pack_, std::ios::binary) << c.bytes;
    gFailures.clear();
    Localization::Create(0, pack_);
    // Ends the test when nothing was reported, since the next line indexes the list.
    ASSERT_FALSE(gFailures.empty());
    const Failure& open = gFailures[0];
    // The event names the pack, not the folder it lies in.
    EXPECT_EQ(open.message, "Unable to open file loc.dch");
    EXPECT_NE(open.code, 0);
    EXPECT_EQ(open.detail, 0);
    EXPECT_EQ(open.component, 5);
    EXPECT_EQ(open.source, 5);
    EXPECT_EQ(open.line, 86);
    EXPECT_FALSE(open.logText1.empty());
    EXPECT_FALSE(open.logText2.empty());
    EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "rvn.contextMenu.show");
    EXPECT_EQ(Localization::GetAllStrings(), nullptr);
    Localization::SetLanguage(5);
    EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "rvn.contextMenu.show");
    // Each case needs a fresh Create; without this the instance of the previous case would still
    // exist.
    Localization::Destroy();
  }
}

TEST_F(LocalizationTest, FilesThatCannotBeUsedKeepThePreviousDocument) {
  std::string deep(200000, '[');
  // The wrapping adds 8 characters before the text and 2 after it, so the file is kMaxFileSize +
  // 10 bytes long.
  std::string huge = "{\"es\": \"" + std::string(Localization::kMaxFileSize, 'x') + "\"}";
  Pack({{"en.json", kEnglish}, {"de.json", "{\"de\": {\"rvn\": "}, {"ru.json", deep}, {"es.json", huge}});
  Localization::Create(0, pack_);
  // The three unusable files go unnoticed here: a language file is reported only once its language
  // is selected.
  ASSERT_TRUE(gFailures.empty());
  const char* show = Localization::GetString("rvn.contextMenu.show");

  Localization::SetLanguage(3);  // cut short
  ASSERT_EQ(gFailures.size(), 1u);
  EXPECT_EQ(gFailures[0].message, "Unable to parse localization file");
  EXPECT_EQ(gFailures[0].code, 16);
  EXPECT_NE(gFailures[0].detail, 0);
  EXPECT_EQ(gFailures[0].line, 277);
  EXPECT_FALSE(gFailures[0].hasLogTexts);
  // The kept English document does not answer for German; the key shows itself.
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "rvn.contextMenu.show");

  Localization::SetLanguage(6);  // nested far deeper than any stack allows
  ASSERT_EQ(gFailures.size(), 2u);
  EXPECT_EQ(gFailures[1].line, 277);

  Localization::SetLanguage(4);  // larger than a language file may be
  // One selection adds two failures, first for getting the file and then for parsing it, which
  // takes the count from 2 to 4. GetAllStrings below adds the fifth.
  ASSERT_EQ(gFailures.size(), 4u);
  EXPECT_EQ(gFailures[2].message, "Unable to get file es.json from file loc.dch");
  EXPECT_EQ(gFailures[2].line, 254);
  EXPECT_EQ(gFailures[3].message, "Unable to parse localization file");
  EXPECT_EQ(Localization::GetAllStrings(), nullptr);
  ASSERT_EQ(gFailures.size(), 5u);
  EXPECT_EQ(gFailures[4].line, 203);

  // The English document was kept all along.
  Localization::SetLanguage(0);
  EXPECT_STREQ(Localization::GetString("rvn.contextMenu.show"), "Show");
  EXPECT_STREQ(show, "Show");
}

// Needs no fixture: names, codes and indexes are answered without an instance or a pack.
TEST(LocalizationLanguages, NamesCodesAndIndexes) {
  const char* names[] = {"English", "French", "Italian", "German", "Spanish", "Polish", "Russian"};
  const char* codes[] = {"en", "fr", "it", "de", "es", "pl", "ru"};
  for (unsigned i = 0; i < 7; ++i) {
    EXPECT_STREQ(Localization::GetLanguageName(i), names[i]);
    EXPECT_STREQ(Localization::GetLanguageCode(i), codes[i]);
    EXPECT_EQ(Localization::GetLanguageIndex(names[i]), i);
  }
  EXPECT_STREQ(Localization::GetLanguageName(7), "");
  EXPECT_STREQ(Localization::GetLanguageCode(1000), "");
  // Names match exactly: another case, a trailing space or the language's own name for itself all
  // give 0, the same answer as "English".
  for (const char* other : {"Deutsch", "german", "German ", "", "Polski"}) {
    EXPECT_EQ(Localization::GetLanguageIndex(other), 0u) << other;
  }
  EXPECT_EQ(Localization::GetLanguageIndex(nullptr), 0u);
}

}  // namespace
