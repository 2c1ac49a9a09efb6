/*
 * Checks the rules of the JSON access helpers, from decimal identifiers and type-tested members to
 * the parse forms and the writers. The reading tests parse a small literal document, preset each
 * output to a known value, and check both the result and that a failed read left the output alone.
 * A JsonReadStatus tells a malformed value from an absent one; it stays marked once set, so a
 * check that needs a fresh verdict takes a new status. The parsing test reuses one document
 * throughout, which also shows that a failed parse clears the earlier content.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/JsonAccess.h"

namespace Rovanel {
namespace {

// A text that does not parse is reported here without stopping the test; the caller then goes on
// with a null document, in which no member is found.
JsonDocument Parse(const std::string& text) {
  JsonDocument document;
  EXPECT_TRUE(ParseJsonText(text.data(), text.size(), document)) << text;
  return document;
}

TEST(JsonAccess, DecimalParserTakesOnlyWholeUnsignedNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"000000000000000000001", false, 0},  // more than 20 digits
      {"", false, 0},
      {"12abc", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // No case has the value 99, so a parser that writes its output before it has accepted the
    // whole text fails the second check.
    uint64_t value = 99;
    EXPECT_EQ(ParseDecimalU64(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 99u) << c.text;
  }
  uint64_t value = 0;
  // The length is given by hand because a view made from the literal alone would end at the NUL
  // and read 12. The literal is split because \03 would be taken as one octal escape.
  EXPECT_FALSE(ParseDecimalU64(std::string_view("12\0" "3", 4), value));
}

TEST(JsonAccess, ValuesOfTheWrongTypeCountAsAbsent) {
  // The integers are picked for their low 32 bits: "wide" is 2^32 + 2 and gives 2, "big" is all
  // ones and gives -1 when signed, and "neg" gives 0xFFFFFFFE but is no unsigned id.
  JsonDocument d = Parse(
      R"({"big":18446744073709551615,"neg":-2,"dbl":1.5,"str":"7","t":true,"f":false,"n":null,"arr":[1],"obj":{},)"
      R"("wide":4294967298})");
  struct Case {
    const char* key;
    bool id, u32, i32;
    uint64_t idValue;
    uint32_t u32Value;
    int32_t i32Value;
  } cases[] = {
      {"big", true, true, true, UINT64_MAX, 0xFFFFFFFFu, -1},
      {"neg", false, true, true, 0, 0xFFFFFFFEu, -2},
      {"wide", true, true, true, 4294967298u, 2, 2},
      {"dbl", false, false, false, 0, 0, 0},
      {"str", false, false, false, 0, 0, 0},
      {"t", false, false, false, 0, 0, 0},
      {"n", false, false, false, 0, 0, 0},
      {"arr", false, false, false, 0, 0, 0},
      {"obj", false, false, false, 0, 0, 0},
      {"missing", false, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t id = 5;
    uint32_t u = 5;
    int32_t i = 5;
    EXPECT_EQ(JsonReadId(d, c.key, id), c.id) << c.key;
    EXPECT_EQ(id, c.id ? c.idValue : 5u) << c.key;
    EXPECT_EQ(JsonReadU32(d, c.key, u), c.u32) << c.key;
    EXPECT_EQ(u, c.u32 ? c.u32Value : 5u) << c.key;
    EXPECT_EQ(JsonReadI32(d, c.key, i), c.i32) << c.key;
    EXPECT_EQ(i, c.i32 ? c.i32Value : 5) << c.key;
  }
  // A bool is true only for true; any present value sets it.
  for (auto [key, present, value] : {std::tuple{"t", true, true}, {"f", true, false}, {"str", true, false},
                                     {"n", true, false}, {"missing", false, true}}) {
    // Starting from true separates the outcomes: a present value other than true must turn it to
    // false, while a missing member leaves it true.
    bool b = true;
    EXPECT_EQ(JsonReadBool(d, key, b), present) << key;
    EXPECT_EQ(b, value) << key;
  }
  uint64_t id = 0;
  EXPECT_TRUE(JsonIdText(*JsonFindMember(d, "str"), id));
  EXPECT_EQ(id, 7u);
  // A JSON number is not a decimal text, even when it fits 64 bits.
  EXPECT_FALSE(JsonIdText(*JsonFindMember(d, "big"), id));
  EXPECT_EQ(JsonFindObject(d, "arr"), nullptr);
  EXPECT_NE(JsonFindArray(d, "arr"), nullptr);
  EXPECT_EQ(JsonFindString(d, "t"), nullptr);
  EXPECT_EQ(JsonFindMember(*JsonFindMember(d, "arr"), "x"), nullptr);  // not an object
}

TEST(JsonAccess, TextsAreNeverCut) {
  JsonDocument d = Parse(R"({"fits":"abc","long":"abcd","nul":"a\u0000b","num":5,"empty":""})");
  // Four bytes hold "abc" and its NUL exactly, so "abcd" is the shortest text that must be
  // refused.
  char field[4];
  std::memcpy(field, "xyz", 4);
  JsonReadStatus status;
  EXPECT_TRUE(JsonReadText(d, "fits", field, status));
  EXPECT_STREQ(field, "abc");
  EXPECT_TRUE(JsonReadText(d, "empty", field, status));
  EXPECT_STREQ(field, "");
  EXPECT_FALSE(JsonReadText(d, "num", field, status));  // wrong type: absent, not malformed
  EXPECT_FALSE(JsonReadText(d, "missing", field, status));
  EXPECT_FALSE(status.Malformed());

  // The empty text has overwritten the field, so the pattern is put back to show that the refused
  // read writes nothing.
  std::memcpy(field, "xyz", 4);
  EXPECT_FALSE(JsonReadText(d, "long", field, status));
  EXPECT_STREQ(field, "xyz");
  EXPECT_TRUE(status.Malformed());
  EXPECT_NE(status.Reason().find("long"), std::string::npos);

  // A new status is needed: the first one is already marked and would pass the check whatever this
  // read did.
  JsonReadStatus nul;
  std::string owned = "kept";
  EXPECT_FALSE(JsonReadText(d, "nul", owned, nul));
  EXPECT_EQ(owned, "kept");
  EXPECT_TRUE(nul.Malformed());
  // A marked status does not block later reads; stopping is left to the reader.
  EXPECT_TRUE(JsonReadText(d, "long", owned, nul));
  EXPECT_EQ(owned, "abcd");
}

TEST(JsonAccess, MemberNamesAndWalks) {
  JsonDocument d = Parse(R"({"12":1,"7x":2,"3":3})");
  std::vector<uint64_t> ids;
  JsonReadStatus status;
  // Returning false ends the walk, so "3" after the bad name "7x" is not visited and 12 is the one
  // id collected.
  JsonForEachMember(d, [&](const JsonValue& name, const JsonValue&) {
    uint64_t id = 0;
    if (!JsonNameId(name, id, status)) return false;
    ids.push_back(id);
    return true;
  });
  EXPECT_EQ(ids, (std::vector<uint64_t>{12}));
  EXPECT_TRUE(status.Malformed());
  int count = 0;
  JsonForEachElement(d, [&](const JsonValue&) { return ++count, true; });  // not an array
  EXPECT_EQ(count, 0);
}

TEST(JsonAccess, ParsingIsBoundedByLengthAndDepth) {
  // The bytes after the given length are never looked at.
  const std::string text = R"({"a":1}garbage)";
  JsonDocument d;
  EXPECT_TRUE(ParseJsonText(text.data(), 7, d));
  EXPECT_TRUE(d.IsObject());
  const char withNul[] = "[1,2]";
  EXPECT_TRUE(ParseJsonText(withNul, sizeof withNul, d));  // the stored NUL is allowed
  EXPECT_TRUE(d.IsArray());
  // Six bytes leave out the closing brace. The document held an array before, so finding it null
  // shows that the failure cleared it.
  EXPECT_FALSE(ParseJsonText(text.data(), 6, d));
  EXPECT_TRUE(d.IsNull());
  EXPECT_FALSE(ParseJsonText(text.data(), text.size(), d));

  // The terminated form needs the caller's NUL right after the content.
  const char terminated[] = "{\"a\":1}\0{";
  EXPECT_TRUE(ParseJsonTerminated(terminated, 7, d));
  // The byte after the content is the 'g' of "garbage", not a NUL, so the parse runs on into it
  // and fails.
  EXPECT_FALSE(ParseJsonTerminated(text.data(), 7, d));
  const char early[] = "[1]\0xx";
  EXPECT_TRUE(ParseJsonTerminated(early, 6, d));  // nothing after a NUL is read
  std::string owned = R"({"k":"a\u0000b","n":2})";
  ASSERT_TRUE(ParseJsonInPlace(owned.data(), owned.size(), d));
  JsonReadStatus status;
  std::string value;
  EXPECT_FALSE(JsonReadText(d, "k", value, status));  // the NUL is seen in place too
  EXPECT_TRUE(status.Malformed());

  // Exactly the permitted depth still parses. The far deeper text must fail cleanly in each form;
  // the in-place parse comes last because it may rewrite the buffer the others read.
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJsonText(deep.data(), deep.size(), d));
  std::string deeper = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(ParseJsonText(deeper.data(), deeper.size(), d));
  EXPECT_FALSE(ParseJsonTerminated(deeper.c_str(), deeper.size(), d));
  EXPECT_FALSE(ParseJsonInPlace(deeper.data(), deeper.size(), d));
  EXPECT_TRUE(d.IsNull());
}

TEST(JsonAccess, WriterHelpers) {
  JsonStringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  char name[8] = "ab";
  JsonWriteField(writer, "name", name);
  JsonWriteText(writer, "none", static_cast<const char*>(nullptr));
  JsonWriteId(writer, "id", UINT64_MAX);
  JsonWriteI32(writer, "i", -3);
  // This writes the member name alone, so the id text after it becomes its value and completes the
  // pair.
  JsonWriteIdKey(writer, 120);
  JsonWriteIdString(writer, 0);
  writer.EndObject();
  EXPECT_STREQ(buffer.GetString(), R"({"name":"ab","none":"","id":18446744073709551615,"i":-3,"120":"0"})");
}

}  // namespace
}  // namespace Rovanel
