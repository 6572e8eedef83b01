/*
 * Tests the JSON reader and writer. A table of inputs is decoded into a small record through
 * DecodeObject, and each case says whether decoding succeeds and which values land in the record.
 * Further tests pin the error wording, the member order that Parse keeps, and the exact text that
 * QuoteString and Writer produce.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace tovelin::platform::json {
namespace {

struct Record {
  std::string baseUrl;
  std::string clientId;
  int64_t expiresIn = 0;
  bool flag = false;
};

// Binds each member name to one record field, and the field's type decides which JSON values are
// accepted. The JSON name "expires_in" differs from the C++ member, so matching goes by this table
// alone.
Error Decode(std::string_view text, Record& r) {
  const Field fields[] = {
      {"baseUrl", &r.baseUrl},
      {"clientId", &r.clientId},
      {"expires_in", &r.expiresIn},
      {"flag", &r.flag},
  };
  return DecodeObject(text, fields);
}

TEST(Json, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string baseUrl;
    int64_t expiresIn = 0;
  };
  // Names match without letter case and a repeated member overwrites, so the last one in document
  // order wins. For example, "baseUrl" stores "x", then "BaseUrl" hits the same field and stores
  // "y". Bad UTF-8 and unpaired surrogates inside strings become U+FFFD, but a bad byte outside a
  // string fails.
  const Case cases[] = {
      {"exact names", R"({"baseUrl":"https://a","expires_in":60})", true, "https://a", 60},
      {"names match without letter case", R"({"BASEURL":"https://b"})", true, "https://b"},
      {"later member wins", R"({"baseUrl":"x","BaseURL":"y","baseUrl":"z"})", true, "z"},
      {"later case variant wins", R"({"baseUrl":"x","BaseUrl":"y"})", true, "y"},
      {"unknown members ignored", R"({"accessToken":"t","nested":{"a":[1,2]},"baseUrl":"u"})", true,
       "u"},
      {"null leaves the field empty", R"({"baseUrl":null})", true, ""},
      {"top-level null changes nothing", "null", true, ""},
      {"white space around the value", " \n{\"baseUrl\":\"w\"}\t ", true, "w"},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"baseUrl\":\"a\xff"
       "b\"}",
       true, "a\ufffdb"},
      {"escapes decode", R"({"baseUrl":"\u003c\u00e9\n"})", true, "<\u00e9\n"},
      {"a surrogate pair decodes", R"({"baseUrl":"\ud83d\uDE00"})", true, "\U0001F600"},
      {"a lone high surrogate becomes U+FFFD", R"({"baseUrl":"a\ud800"})", true, "a\ufffd"},
      {"a lone low surrogate becomes U+FFFD", R"({"baseUrl":"\uDC00x"})", true, "\ufffdx"},
      {"a high surrogate before another escape", R"({"baseUrl":"\ud800\u0041\ud800\n"})", true,
       "\ufffdA\ufffd\n"},
      {"a high surrogate before a pair", R"({"baseUrl":"\ud800\ud800\udc00"})", true,
       "\ufffd\U00010000"},
      {"an escaped backslash before u is no escape", R"({"baseUrl":"\\ud800"})", true, "\\ud800"},
      {"a surrogate escape outside a string", R"({"baseUrl":\ud800})", false, ""},
      {"number where a string belongs", R"({"baseUrl":5})", false, ""},
      {"object where a string belongs", R"({"baseUrl":{}})", false, ""},
      {"string where an integer belongs", R"({"expires_in":"60"})", false, ""},
      {"fraction where an integer belongs", R"({"expires_in":1.5})", false, ""},
      {"text after the value", R"({"baseUrl":"a"} x)", false, ""},
      {"second value", R"({} {})", false, ""},
      {"array at the top", "[]", false, ""},
      {"empty input", "", false, ""},
      {"truncated", R"({"baseUrl":)", false, ""},
      {"invalid UTF-8 outside strings", "{\xff}", false, ""},
  };
  for (const Case& c : cases) {
    Record r;
    Error err = Decode(c.text, r);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Message();
    // Fields are compared only for cases that decode; the expected values of failing cases go
    // unused.
    if (c.ok) {
      EXPECT_EQ(r.baseUrl, c.baseUrl) << c.name;
      EXPECT_EQ(r.expiresIn, c.expiresIn) << c.name;
    }
  }
}

TEST(Json, WrongTypeMessageNamesTheField) {
  Record r;
  EXPECT_EQ(Decode(R"({"clientId":true})", r).Message(),
            "json: cannot unmarshal bool into field \"clientId\" of type string");
  EXPECT_EQ(Decode("", r).Message(), "unexpected end of JSON input");
}

// Parse keeps both "b" members in source order. Find folds case and returns the later one, whose
// text is "two".
TEST(Json, ParseKeepsMembersInOrderWithRepeats) {
  auto v = Parse(R"({"b":1,"a":[true,null],"b":"two"})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[1].second.items.size(), 2u);
  EXPECT_EQ(v->Find("B")->text, "two");
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(Json, WritingRules) {
  EXPECT_EQ(QuoteString("<a href=\"x\">&</a>"),
            R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(QuoteString("\u2028\u2029\xff\t\x01\\"), R"("\u2028\u2029\ufffd\t\u0001\\")");
  EXPECT_EQ(QuoteString("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\"");

  Writer compact;
  // Member's third argument true drops a member whose value is empty, which is why "scope" is
  // absent.
  compact.BeginObject().Member("accessToken", "a").Member("scope", "", true).Key("n").Int(-3);
  compact.Key("list").BeginArray().Bool(true).Null().EndArray().EndObject();
  EXPECT_EQ(compact.str(), R"({"accessToken":"a","n":-3,"list":[true,null]})");

  // Writer(true) indents two spaces per level, but an empty object stays "{}".
  Writer indented(true);
  indented.BeginObject().Member("a", "1").Key("b").BeginArray().Int(2).EndArray();
  indented.Key("c").BeginObject().EndObject().EndObject();
  EXPECT_EQ(indented.str(), "{\n  \"a\": \"1\",\n  \"b\": [\n    2\n  ],\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace tovelin::platform::json
