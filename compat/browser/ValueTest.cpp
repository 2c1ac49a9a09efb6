/*
 * Pins down the behaviour of the value containers, the JSON reader and writer, and the conversions
 * applied to page arguments and replies. Most tests state expected values as JSON text and compare
 * parsed trees with operator==, so they lean on both the parser and the type-aware equality that
 * earlier tests check. Table-driven cases use EXPECT and print the offending input, so one failing
 * row does not hide the rest. No state is shared between tests.
 */
#include "browser/Value.h"

#include <gtest/gtest.h>

#include <limits>

#include "browser/BridgeValues.h"
#include "browser/Json.h"

namespace compat::browser {
namespace {

// For well-formed text only. EXPECT_TRUE records a failure but does not stop the test, and a
// refused text yields a null value, on which GetDictionary() and GetList() return null pointers
// that callers here dereference.
Value Parse(const std::string& text) {
  JsonParseResult r = ParseJson(text);
  EXPECT_TRUE(r.ok) << text << ": " << r.error;
  return r.value;
}

TEST(ListValueTest, SettingPastTheEndPadsAndOutsideIndexesAreBounded) {
  ListValue list;
  EXPECT_TRUE(list.SetString(2, "x"));
  ASSERT_EQ(list.GetSize(), 3u);
  EXPECT_EQ(list.GetType(0), EValueType::Null);
  EXPECT_EQ(list.GetType(3), EValueType::Invalid);
  // Index kMaxListSize would need kMaxListSize + 1 entries, so the last index that can be set is
  // kMaxListSize - 1. Both refusals must leave the three entries as they were.
  EXPECT_FALSE(list.SetInt(kMaxListSize, 1)) << "an index from outside must not size an allocation";
  EXPECT_FALSE(list.SetSize(kMaxListSize + 1));
  EXPECT_EQ(list.GetSize(), 3u);

  // Removal shifts "x" from index 2 to 1 and leaves two entries, which puts index 5 out of range.
  EXPECT_TRUE(list.Remove(0));
  EXPECT_EQ(list.GetString(1), "x");
  EXPECT_FALSE(list.Remove(5));

  // Reads of another type give the type's empty value; a double reads an integer too.
  list.SetInt(0, 7);
  EXPECT_EQ(list.GetString(0), "");
  EXPECT_FALSE(list.GetBool(0));
  EXPECT_EQ(list.GetDouble(0), 7.0);
  // An index past the end reads like a type mismatch; only GetType tells the two apart, by
  // reporting Invalid.
  EXPECT_EQ(list.GetInt(9), 0);
  EXPECT_EQ(list.GetList(0), nullptr);
}

TEST(DictionaryValueTest, KeysKeepTheirFirstOrderAndLookupsSurviveRemoval) {
  DictionaryValue dict;
  dict.SetInt("b", 1);
  dict.SetInt("a", 2);
  dict.SetInt("b", 3);  // replaced in place
  EXPECT_EQ(dict.GetKeys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(dict.GetInt("b"), 3);

  // Past the size where lookups use an index, removal must keep it right.
  for (int i = 0; i < 40; ++i) dict.SetInt("k" + std::to_string(i), i);
  // The dictionary holds 42 entries here: "b", "a", then k0 to k39. "k3" sits at position 5, so
  // removing it moves k4 and all later keys down by one, and the positions stored in the index
  // must follow.
  EXPECT_TRUE(dict.Remove("k3"));
  EXPECT_FALSE(dict.Remove("k3"));
  EXPECT_FALSE(dict.HasKey("k3"));
  // Checks each survivor, because a stale position would return a neighbour's number rather than
  // fail.
  for (int i = 0; i < 40; ++i) {
    if (i != 3) {
      EXPECT_EQ(dict.GetInt("k" + std::to_string(i)), i) << i;
    }
  }
  dict.SetInt("new", 99);
  EXPECT_EQ(dict.GetInt("new"), 99);
  EXPECT_EQ(dict.GetKeys().back(), "new");
  EXPECT_EQ(dict.GetType("missing"), EValueType::Invalid);
}

TEST(ValueTest, CopiesAreDeepAndEqualityKnowsTypes) {
  DictionaryValue inner;
  inner.SetString("t", "x");
  ListValue list;
  list.SetDictionary(0, inner);
  Value original(list);
  Value copy = original;
  // Writes through two levels of nesting, list then dictionary, so a copy that shared either level
  // would change the original too.
  copy.GetList()->GetDictionary(0)->SetString("t", "changed");
  EXPECT_EQ(original.GetList()->GetDictionary(0)->GetString("t"), "x");
  EXPECT_FALSE(original == copy);

  // Equality compares the held type before the content, so an integer and a double of the same
  // magnitude differ.
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value("1") == Value(1));
  EXPECT_TRUE(Value(BinaryValue{1, 2}) == Value(BinaryValue{1, 2}));
  EXPECT_TRUE(Parse(R"({"a":1,"b":2})") == Parse(R"({"b":2,"a":1})")) << "dictionaries compare by content";
}

TEST(JsonTest, ParsesValues) {
  struct Case {
    const char* text;
    EValueType type;
  };
  // Integers stay Int up to the 32-bit bounds: -2147483648 fits, while 2147483648 is one too large
  // and becomes Double. A fraction or exponent forces Double even for whole numbers. 1E-400 is too
  // small for a double yet is accepted, unlike 1e400, which is refused.
  const Case cases[] = {
      {"0", EValueType::Int},          {"-2147483648", EValueType::Int}, {"2147483648", EValueType::Double},
      {"2.0", EValueType::Double},     {"1e2", EValueType::Double},      {"1E-400", EValueType::Double},
      {" true ", EValueType::Bool},    {"null", EValueType::Null},       {"\"\"", EValueType::String},
      {"[]", EValueType::List},        {"{}", EValueType::Dictionary},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text).GetType(), c.type) << c.text;

  EXPECT_EQ(Parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").GetString(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // A lone half of a surrogate pair cannot be UTF-8; it reads as U+FFFD.
  EXPECT_EQ(Parse(R"("\ud800x\udc00")").GetString(), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  Value v = Parse(R"({"a":[1,{"b":null}],"a":2})");
  EXPECT_EQ(v.GetDictionary()->GetSize(), 1u);
  EXPECT_EQ(v.GetDictionary()->GetInt("a"), 2) << "a repeated key keeps the last value";
}

TEST(JsonTest, RefusesMalformedTextWithAReason) {
  struct Case {
    std::string text;
    const char* says;
  };
  // Each row names a fragment of the expected message. "01" reads as the complete value 0 followed
  // by a stray 1, hence the complaint about text after the value.
  const Case cases[] = {
      {"", "end of text"},
      {"[1,]", "unexpected character"},
      {"[1 2]", "expected ',' or ']'"},
      {"{\"a\" 1}", "expected ':'"},
      {"{a:1}", "key in double quotes"},
      {"01", "after the value"},
      {"1.", "digit expected"},
      {".5", "unexpected character"},
      {"-", "unexpected character"},
      {"1e", "digit expected in exponent"},
      {"1e400", "out of range"},
      {"tru", "unexpected character"},
      {"\"abc", "unterminated string"},
      {"\"a\nb\"", "control character"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\u12G4\"", "hex digit"},
      {"\"\xC3\x28\"", "invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},  // an encoded surrogate
      {"[1] x", "after the value"},
  };
  for (const Case& c : cases) {
    JsonParseResult r = ParseJson(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.text << " -> " << r.error;
    EXPECT_NE(r.error.find("offset"), std::string::npos) << r.error;
    EXPECT_TRUE(r.value.IsNull());
  }
}

TEST(JsonTest, LimitsBoundDepthSizeAndCount) {
  JsonLimits limits;
  limits.maxDepth = 3;
  EXPECT_TRUE(ParseJson("[[[1]]]", limits).ok);
  EXPECT_NE(ParseJson("[[[[1]]]]", limits).error.find("nesting deeper than 3"), std::string::npos);
  // Far beyond any limit the parser stays off the stack's end.
  EXPECT_FALSE(ParseJson(std::string(100000, '['), JsonLimits{size_t{1} << 20, 1'000'000, 1'000'000}).ok);

  limits = JsonLimits{};
  // The text is 11 bytes long, so it is refused for its size although it is valid JSON.
  limits.maxBytes = 8;
  EXPECT_NE(ParseJson("[1,2,3,4,5]", limits).error.find("above the limit"), std::string::npos);
  limits = JsonLimits{};
  // The list itself counts as a value: "[1,2,3]" makes exactly 4, and "[1,2,3,4]" makes 5.
  limits.maxValues = 4;
  EXPECT_TRUE(ParseJson("[1,2,3]", limits).ok);
  EXPECT_NE(ParseJson("[1,2,3,4]", limits).error.find("more than 4 values"), std::string::npos);
}

TEST(JsonTest, WritesTextThatIsSafeInsideAScript) {
  struct Case {
    std::string text;
    const char* json;
  };
  // The row with the NUL passes its length, 7, explicitly; otherwise the string would end after
  // "nul".
  const Case cases[] = {
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"</script><!--", R"("\u003c/script>\u003c!--")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJson(Value(c.text)), c.json);
    // Escapes must decode to the original text. The 0xFF row cannot round-trip, since the writer
    // has already replaced that byte with U+FFFD.
    EXPECT_EQ(ParseJson(WriteJson(Value(c.text))).value.GetString(),
              c.text.find('\xFF') == std::string::npos ? c.text : "bad \xEF\xBF\xBD byte");
  }
}

TEST(JsonTest, WritesNumbersSoTheyReadBackAsTheSameType) {
  ListValue list;
  list.Append(Value(3));
  list.Append(Value(3.0));
  list.Append(Value(0.1));
  list.Append(Value(-1e300));
  list.Append(Value(std::numeric_limits<double>::infinity()));
  list.Append(Value(BinaryValue{1}));
  list.Append(Value(true));
  // The ".0" keeps 3.0 from reading back as an integer. Infinity and binary have no JSON form and
  // become null, which holds their place in the list.
  EXPECT_EQ(WriteJson(Value(list)), "[3,3.0,0.1,-1e+300,null,null,true]");
  Value back = Parse(WriteJson(Value(list)));
  EXPECT_EQ(back.GetList()->GetType(0), EValueType::Int);
  EXPECT_EQ(back.GetList()->GetType(1), EValueType::Double);
  EXPECT_EQ(back.GetList()->GetDouble(2), 0.1);

  Value nested = Parse(R"({"z":[1,{"y":"\u2028"}],"a":{"b":[]}})");
  EXPECT_TRUE(Parse(WriteJson(nested)) == nested);
  EXPECT_EQ(WriteJson(nested).substr(0, 5), "{\"z\":") << "keys keep their order";
}

TEST(JsonTest, ScriptStringLiterals) {
  // Only the quote character that delimits the literal is escaped; the other kind passes through.
  EXPECT_EQ(QuoteJsString("it's \"x\"", '\''), R"('it\'s "x"')");
  EXPECT_EQ(QuoteJsString("it's \"x\"", '"'), R"("it's \"x\"")");
  EXPECT_EQ(QuoteJsString("a\\b\n\xE2\x80\xA8</script>", '\''), R"('a\\b\n\u2028\u003c/script>')");
}

TEST(BridgeValuesTest, PageArgumentsAreConvertedOneLevelDeep) {
  struct Case {
    const char* argument;
    const char* becomes;
  };
  // Nested containers inside a list become null so later entries keep their index, then trailing
  // nulls are cut: [1, [2], null] turns into [1, null, null] and ends as [1]. Dictionary members
  // that are null or containers are dropped outright.
  const Case cases[] = {
      {R"("20000000000000000000")", R"("20000000000000000000")"},
      {"2.5", "2.5"},
      {"null", "null"},
      {R"([1, "a", {}, 4])", R"([1, "a", null, 4])"},
      {R"([1, [2], null])", "[1]"},  // trailing gaps go
      {R"({"k": 1, "n": null, "o": {"x": 1}, "l": [1]})", R"({"k": 1})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(PageArgumentValue(Parse(c.argument)) == Parse(c.becomes)) << c.argument;
  }
}

TEST(BridgeValuesTest, RepliesLoseNullMembersAtEveryDepth) {
  // Copies the dictionary out, because the parsed temporary that owns it is destroyed at the end
  // of this statement.
  DictionaryValue dict = *Parse(R"({"a": null, "b": [1, null, {"c": null, "d": 2}]})").GetDictionary();
  dict.SetBinary("bin", BinaryValue{1});
  ListValue reply;
  reply.Append(Value(dict));
  reply.Append(Value(BinaryValue{2}));
  reply.Append(Value());
  // List entries keep their positions, so null and binary both show as null there, whereas the
  // "bin" member disappears along with the null members.
  EXPECT_TRUE(PageReplyValue(Value(reply)) == Parse(R"([{"b": [1, null, {"d": 2}]}, null, null])"));
  // The JSON the devtools host sends says the same.
  std::string json;
  AppendPageReplyJson(reply, json);
  EXPECT_EQ(json, R"([{"b":[1,null,{"d":2}]},null,null])");
}

}  // namespace
}  // namespace compat::browser
