/*
 * Tests the document API, the document and library pages, the data directory and the account
 * controls end to end through a running TestService. Helpers read GET /_sandbox/documents into
 * Listed rows, and read a document answer into a map by name while checking member order. Requests
 * go through Send, PostDocument and Control. Tests sign in under automatic approval and move the
 * service clock with Advance to cross token and document lifetimes without waiting.
 */
#include "sandbox/document_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>

#include "platform/timefmt.h"
#include "sandbox/test_service.h"
#include "testing/testing.h"

namespace tovelin::sandbox {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

// This is the exact media type; cases that need a parameter build their own string.
const std::string kJSON = "application/json";
// A boundary of sixty 'b' characters. The image test puts the same boundary one character short
// inside the content.
const std::string kBoundary = std::string(60, 'b');
constexpr size_t kMiB = size_t{1} << 20;

// One row of the control listing, where key is the document's Idempotency-Key.
struct Listed {
  std::string id, key, title, contentType;
  int64_t bytes = 0, ttlSeconds = 0;
};

// What GET /_sandbox/documents says, in its order.
std::vector<Listed> Documents(const TestService& service) {
  auto response = Control(service.Origin(), "GET", "/_sandbox/documents");
  EXPECT_EQ(response.status, 200);
  auto value = json::Parse(response.body);
  // These are EXPECT rather than ASSERT so the helper can still return a value. A body that does
  // not parse yields an empty list.
  EXPECT_TRUE(value && value->kind == json::Value::Kind::kArray) << response.body;
  std::vector<Listed> out;
  if (!value) return out;
  for (const json::Value& item : value->items) {
    out.push_back({item.Find("id")->text, item.Find("idempotencyKey")->text,
                   item.Find("title")->text, item.Find("contentType")->text,
                   item.Find("bytes")->integer, item.Find("ttlSeconds")->integer});
  }
  return out;
}

// The members of a document answer by name, after checking that they come in the wire order.
std::map<std::string, json::Value> Answer(const platform::HTTPResponse& response) {
  auto value = json::Parse(response.body);
  EXPECT_TRUE(value) << response.body;
  std::map<std::string, json::Value> out;
  if (!value) return out;
  std::vector<std::string> names;
  // Members are read in the order they were stored, which is what lets the name list below check
  // the wire order.
  for (const auto& [name, member] : value->members) {
    names.push_back(name);
    out[name] = member;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "title", "createdAt", "expiresAt", "ttlSeconds",
                                             "documentUrl", "libraryUrl"}))
      << response.body;
  return out;
}

// An empty accept sends no Accept header at all, which the service treats as a program rather than
// a browser.
platform::HTTPResponse Get(const std::string& url, const std::string& accept = "") {
  platform::HTTPHeaders headers;
  if (!accept.empty()) headers.emplace_back("Accept", accept);
  return Send("GET", url, "", headers);
}

// These are the base options for every test that signs in; every field other than approval keeps
// its default.
Options AutoApproval() {
  Options options;
  options.approval = Approval::kAuto;
  return options;
}

TEST(SandboxDocuments, TheBearerMustBeALiveAccessTokenOfThisSandbox) {
  Options options = AutoApproval();
  // A 60-second access token lets the test move the clock from live to expired.
  options.accessTTL = 60s;
  TestService service(options);
  // This token existed and then was revoked at the issuer, so it is known but no longer live.
  SignedIn revoked = SignIn(service.Origin());
  ASSERT_EQ(PostForm(service.Issuer() + "/oauth2/revoke",
                     {{"client_id", "lumora-tovelin-cli"}, {"token", revoked.access}})
                .status,
            200);
  SignedIn live = SignIn(service.Origin());
  const std::string body = TextBody("hello");

  // Each case must get 401 unauthorized in JSON. "two tokens" hits the rule that the token holds
  // no space. "refresh token" shows that only an access token is accepted.
  const struct {
    std::string name, authorization;
  } refused[] = {
      {"no header", ""},
      {"another scheme", "Basic " + live.access},
      {"no token", "Bearer "},
      {"unknown token", "Bearer " + std::string(64, 'a')},
      {"two tokens", "Bearer " + live.access + " " + live.access},
      {"refresh token", "Bearer " + live.refresh},
      {"revoked", "Bearer " + revoked.access},
  };
  for (const auto& c : refused) {
    platform::HTTPHeaders headers = {{"Idempotency-Key", "k"}, {"Content-Type", kJSON}};
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    auto response = Send("POST", service.URL("/api/documents"), body, headers);
    EXPECT_EQ(response.status, 401) << c.name;
    EXPECT_EQ(ErrorCode(response), "unauthorized") << c.name;
    EXPECT_EQ(response.Header("Content-Type"), kJSON) << c.name;
  }
  // No refused upload may have stored anything.
  EXPECT_TRUE(Documents(service).empty());

  // The scheme matches in any letter case, and the double space before the token is skipped.
  EXPECT_EQ(Send("POST", service.URL("/api/documents"), body,
                 {{"Authorization", "bEaReR  " + live.access},
                  {"Idempotency-Key", "k"},
                  {"Content-Type", kJSON}})
                .status,
            201);
  // At 59 s the token is still live. One more second reaches its 60-second lifetime, and the same
  // token is refused.
  service.Advance(59s);
  EXPECT_EQ(PostDocument(service.Origin(), live.access, "k2", kJSON, body).status, 201);
  service.Advance(1s);
  auto expired = PostDocument(service.Origin(), live.access, "k3", kJSON, body);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(ErrorCode(expired), "unauthorized");
  // Only the mixed-case upload and the one at 59 s were stored.
  EXPECT_EQ(Documents(service).size(), 2u);
}

TEST(SandboxDocuments, TextComesBackByteForByteWithTheStoredTitleAndTimes) {
  TestService service(AutoApproval());
  std::string token = SignIn(service.Origin()).access;
  // The content has leading blank lines, CRLF, a tab, quotes, markup and bytes beyond ASCII, all
  // of which must come back unchanged.
  const std::string content =
      "\n\n# Plan\r\n\ttabs, \"quotes\", <b>&amp;</b> and \xE2\x80\xA8 \xF0\x9F\x99\x82\n\n";
  // The title " \n Plan\t " is trimmed to "Plan", and 259200 is one of the allowed retentions.
  auto created = PostDocument(service.Origin(), token, "key-1", kJSON,
                              TextBody(content, " \n Plan\t ", 259200));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("Content-Type"), kJSON);
  auto answer = Answer(created);
  std::string id = answer["id"].text;
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(answer["title"].text, "Plan");
  EXPECT_EQ(answer["ttlSeconds"].integer, 259200);
  EXPECT_EQ(answer["documentUrl"].text, service.URL("/d/" + id));
  EXPECT_EQ(answer["libraryUrl"].text, service.URL("/library"));
  // createdAt must be whole seconds in UTC, ending in Z, with no fraction.
  const std::regex wholeSecondsUTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(answer["createdAt"].text, wholeSecondsUTC)) << created.body;
  auto createdAt = platform::ParseRFC3339(answer["createdAt"].text);
  auto expiresAt = platform::ParseRFC3339(answer["expiresAt"].text);
  ASSERT_TRUE(createdAt && expiresAt) << created.body;
  // expiresAt must equal createdAt plus the retention exactly, here 259200 s.
  EXPECT_EQ(*expiresAt - *createdAt, 259200s);
  // The service clock is cut to microseconds just as the service cuts it, and 2 s of slack is
  // allowed.
  EXPECT_LE(std::chrono::abs(*createdAt - std::chrono::time_point_cast<std::chrono::microseconds>(
                                              service.Now())),
            2s);

  for (std::string accept : {"", "*/*", "text/plain", "text/html;q=0"}) {
    auto fetched = Get(answer["documentUrl"].text, accept);
    EXPECT_EQ(fetched.status, 200) << accept;
    EXPECT_EQ(fetched.Header("Content-Type"), "text/plain; charset=utf-8") << accept;
    EXPECT_EQ(fetched.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(fetched.body, content) << accept;
  }
  std::vector<Listed> listed = Documents(service);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].key, "key-1");
  EXPECT_EQ(listed[0].title, "Plan");
  EXPECT_EQ(listed[0].contentType, "text/plain; charset=utf-8");
  // bytes counts the stored content, not the JSON body it came in.
  EXPECT_EQ(listed[0].bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(listed[0].ttlSeconds, 259200);

  // A title of only white space is stored as "Untitled".
  auto untitled = PostDocument(service.Origin(), token, "key-2", kJSON, TextBody("x", " \t"));
  ASSERT_EQ(untitled.status, 201);
  EXPECT_EQ(Answer(untitled)["title"].text, "Untitled");
}

TEST(SandboxDocuments, ImagesComeBackByteForByteWithTheirTypeWhateverThePartOrder) {
  TestService service(AutoApproval());
  std::string token = SignIn(service.Origin()).access;
  std::string bytes;
  // These are all 256 byte values, then a line that looks like a part delimiter. It is one 'b'
  // short of the real boundary, so it is not one.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Bytes that nearly frame a part are content all the same.
  bytes += "\r\n--" + kBoundary.substr(1) + "\r\n\r\n--\r\n";

  // Part types match in any letter case and without parameters. Each is stored in its lower-case
  // form without parameters.
  const struct {
    std::string partType, stored;
  } types[] = {
      {"image/png", "image/png"},
      {"image/jpeg", "image/jpeg"},
      {"IMAGE/GIF", "image/gif"},
      {"image/webp; q=1", "image/webp"},
  };
  for (const auto& t : types) {
    // The title and retention first, the file last.
    std::string body = MultipartBody(
        kBoundary, {{{{"Content-Disposition", R"(form-data; name="ttlSeconds")"}}, "604800"},
                    {{{"Content-Disposition", R"(form-data; name="title")"}}, "  Chart  "},
                    {{{"Content-Disposition", R"(form-data; name="file"; filename="c.bin")"},
                      {"Content-Type", t.partType}},
                     bytes}});
    auto created =
        PostDocument(service.Origin(), token, "img-" + t.stored, MultipartType(kBoundary), body);
    ASSERT_EQ(created.status, 201) << t.partType << ": " << created.body;
    auto answer = Answer(created);
    EXPECT_EQ(answer["title"].text, "Chart");
    EXPECT_EQ(answer["ttlSeconds"].integer, 604800);
    // A browser gets the image too.
    for (std::string accept : {"", "text/html"}) {
      auto fetched = Get(answer["documentUrl"].text, accept);
      EXPECT_EQ(fetched.status, 200);
      EXPECT_EQ(fetched.Header("Content-Type"), t.stored);
      EXPECT_EQ(fetched.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(fetched.body, bytes) << t.partType;
    }
  }
  std::vector<Listed> listed = Documents(service);
  ASSERT_EQ(listed.size(), 4u);
  // webp was the last upload, so it lists first.
  EXPECT_EQ(listed[0].contentType, "image/webp");  // newest first
  EXPECT_EQ(listed[0].bytes, static_cast<int64_t>(bytes.size()));
}

TEST(SandboxDocuments, RefusesMalformedRequestsAndStoresNothing) {
  TestService service(AutoApproval());
  std::string token = SignIn(service.Origin()).access;
  const std::string multipart = MultipartType(kBoundary);
  // Builds a plain form-data part that has only a name.
  auto part = [](const std::string& name, const std::string& body) {
    return std::pair<platform::PartHeaders, std::string>{
        {{"Content-Disposition", "form-data; name=\"" + name + "\""}}, body};
  };
  // An empty type leaves out the part's Content-Type. The default disposition names the part
  // "file" and gives it a file name.
  auto file = [](const std::string& type, const std::string& body = "PNG",
                 const std::string& disposition = R"(form-data; name="file"; filename="a.png")") {
    platform::PartHeaders headers = {{"Content-Disposition", disposition}};
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return std::pair<platform::PartHeaders, std::string>{headers, body};
  };
  // Each case breaks one rule and names the status and code it must get. Keys are checked before
  // the body, so the key cases carry a valid body.
  const struct {
    std::string name, key, contentType, body;
    int status;
    std::string code;
  } cases[] = {
      {"no key", "", kJSON, TextBody("x"), 400, "invalid_request"},
      {"key of 256", std::string(256, 'k'), kJSON, TextBody("x"), 400, "invalid_request"},
      {"key with a blank", "a b", kJSON, TextBody("x"), 400, "invalid_request"},
      {"key beyond ASCII", "k\xC3\xA9", kJSON, TextBody("x"), 400, "invalid_request"},
      {"no content type", "k", "", TextBody("x"), 415, "unsupported_media_type"},
      {"plain text", "k", "text/plain", "hello", 415, "unsupported_media_type"},
      {"form", "k", "application/x-www-form-urlencoded", "content=x", 415,
       "unsupported_media_type"},
      {"not JSON", "k", kJSON, "{\"content\":", 400, "invalid_request"},
      {"array", "k", kJSON, "[]", 400, "invalid_request"},
      {"null", "k", kJSON, "null", 400, "invalid_request"},
      {"no content", "k", kJSON, R"({"title":"t","ttlSeconds":3600})", 400, "invalid_request"},
      {"content a number", "k", kJSON, R"({"content":1,"title":"t","ttlSeconds":3600})", 400,
       "invalid_request"},
      {"blank content", "k", kJSON, TextBody(" \n\t\r\n"), 400, "invalid_request"},
      {"no title", "k", kJSON, R"({"content":"x","ttlSeconds":3600})", 400, "invalid_request"},
      {"title null", "k", kJSON, R"({"content":"x","title":null,"ttlSeconds":3600})", 400,
       "invalid_request"},
      {"no retention", "k", kJSON, R"({"content":"x","title":"t"})", 400, "invalid_request"},
      {"retention of 2h", "k", kJSON, TextBody("x", "t", 7200), 400, "invalid_request"},
      {"retention as text", "k", kJSON, R"({"content":"x","title":"t","ttlSeconds":"3600"})", 400,
       "invalid_request"},
      {"retention with a fraction", "k", kJSON,
       R"({"content":"x","title":"t","ttlSeconds":3600.5})", 400, "invalid_request"},
      {"no boundary", "k", "multipart/form-data", ImageBody(kBoundary, "PNG"), 400,
       "invalid_request"},
      {"other boundary", "k", MultipartType("other"), ImageBody(kBoundary, "PNG"), 400,
       "invalid_request"},
      {"unclosed", "k", multipart, "--" + kBoundary + "\r\n\r\nx", 400, "invalid_request"},
      {"no file", "k", multipart,
       MultipartBody(kBoundary, {part("title", "t"), part("ttlSeconds", "3600")}), 400,
       "invalid_request"},
      {"no title part", "k", multipart,
       MultipartBody(kBoundary, {file("image/png"), part("ttlSeconds", "3600")}), 400,
       "invalid_request"},
      {"no retention part", "k", multipart,
       MultipartBody(kBoundary, {file("image/png"), part("title", "t")}), 400, "invalid_request"},
      {"two titles", "k", multipart,
       MultipartBody(kBoundary, {file("image/png"), part("title", "t"), part("title", "u"),
                                 part("ttlSeconds", "3600")}),
       400, "invalid_request"},
      {"two files", "k", multipart,
       MultipartBody(kBoundary, {file("image/png"), file("image/png"), part("title", "t"),
                                 part("ttlSeconds", "3600")}),
       400, "invalid_request"},
      {"unknown part", "k", multipart,
       MultipartBody(kBoundary, {file("image/png"), part("title", "t"), part("ttlSeconds", "3600"),
                                 part("content", "x")}),
       400, "invalid_request"},
      {"file without a name", "k", multipart,
       MultipartBody(kBoundary, {file("image/png", "PNG", R"(form-data; name="file")"),
                                 part("title", "t"), part("ttlSeconds", "3600")}),
       400, "invalid_request"},
      {"empty file", "k", multipart, ImageBody(kBoundary, ""), 400, "invalid_request"},
      {"retention 1h", "k", multipart, ImageBody(kBoundary, "PNG", "image/png", "t", "1h"), 400,
       "invalid_request"},
      {"retention with a blank", "k", multipart,
       ImageBody(kBoundary, "PNG", "image/png", "t", "3600 "), 400, "invalid_request"},
      {"SVG", "k", multipart, ImageBody(kBoundary, "<svg/>", "image/svg+xml"), 415,
       "unsupported_media_type"},
      {"file as text", "k", multipart, ImageBody(kBoundary, "PNG", "text/plain"), 415,
       "unsupported_media_type"},
      {"file without a type", "k", multipart,
       MultipartBody(kBoundary, {file(""), part("title", "t"), part("ttlSeconds", "3600")}), 415,
       "unsupported_media_type"},
  };
  // Every refusal must also carry a non-empty message.
  for (const auto& c : cases) {
    auto response = PostDocument(service.Origin(), token, c.key, c.contentType, c.body);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_EQ(ErrorCode(response), c.code) << c.name << ": " << response.body;
    auto message = json::Parse(response.body);
    EXPECT_TRUE(message && message->Find("message") && !message->Find("message")->text.empty())
        << c.name;
  }
  EXPECT_TRUE(Documents(service).empty());
  // This is the longest key allowed: 255 copies of '~', the highest visible ASCII byte.
  EXPECT_EQ(
      PostDocument(service.Origin(), token, std::string(255, '~'), kJSON, TextBody("x")).status,
      201);
}

TEST(SandboxDocuments, ContentUpTo1MiBIsStoredAndTheRawBodyMayBeLarger) {
  TestService service(AutoApproval());
  std::string token = SignIn(service.Origin()).access;
  std::string e = "\xC3\xA9";  // two bytes, one character
  std::string manyE;
  // Half a MiB of two-byte characters makes exactly 1 MiB. The extra "a" makes it 1 MiB plus one
  // byte, so 413 shows the cap counts bytes, not characters.
  for (size_t i = 0; i < kMiB / 2; ++i) manyE += e;
  const struct {
    std::string name, contentType, body;
    int status;
  } cases[] = {
      {"1 MiB of text", kJSON, TextBody(std::string(kMiB, 'a')), 201},
      {"1 MiB + 1 of text", kJSON, TextBody(std::string(kMiB + 1, 'a')), 413},
      // Each "<" travels as six bytes: a raw body of 6 MiB for 1 MiB of content.
      {"1 MiB of escaped text", kJSON, TextBody(std::string(kMiB, '<')), 201},
      {"bytes, not characters", kJSON, TextBody(manyE + "a"), 413},
      {"1 MiB image", MultipartType(kBoundary), ImageBody(kBoundary, std::string(kMiB, 'p')), 201},
      {"1 MiB + 1 image", MultipartType(kBoundary),
       ImageBody(kBoundary, std::string(kMiB + 1, 'p')), 413},
  };
  // A fresh key for each case stops any upload from replaying or colliding with another.
  int key = 0;
  for (const auto& c : cases) {
    auto response =
        PostDocument(service.Origin(), token, "k" + std::to_string(++key), c.contentType, c.body);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body.substr(0, 200);
    if (c.status == 413) {
      EXPECT_EQ(ErrorCode(response), "document_too_large") << c.name;
    }
  }
  // Only the three 201 cases are stored, each with exactly 1 MiB of content.
  std::vector<Listed> listed = Documents(service);
  ASSERT_EQ(listed.size(), 3u);
  for (const Listed& d : listed) EXPECT_EQ(d.bytes, static_cast<int64_t>(kMiB)) << d.key;
  // The listing is newest first: the image is 0, the escaped text 1 and the plain text 2.
  auto fetched = Get(service.URL("/d/" + listed[1].id));  // the escaped text
  EXPECT_EQ(fetched.body, std::string(kMiB, '<'));

  // The raw body may take up to 8 MiB however it is framed; one byte more is refused before
  // it is looked at. JSON allows the white space that pads these.
  auto padded = [](size_t size) {
    // Spaces after the JSON bring the raw body to exactly size bytes while the content stays "x".
    std::string body = TextBody("x");
    return body + std::string(size - body.size(), ' ');
  };
  // This runs once with a plain Content-Length body and once chunked. The chunked run depends on
  // upload's own size check.
  for (platform::HTTPHeaders framing :
       {platform::HTTPHeaders{}, platform::HTTPHeaders{{"Transfer-Encoding", "chunked"}}}) {
    // framing.size() is 0 or 1, so the two runs use different keys.
    std::string key = "padded" + std::to_string(framing.size());
    // 8 << 20 is kMaxRequestBytes. Exactly that many bytes is accepted, and one more answers 413.
    auto exact = PostDocument(service.Origin(), token, key, kJSON, padded(8 << 20), framing);
    EXPECT_EQ(exact.status, 201) << framing.size() << ": " << exact.body;
    auto over =
        PostDocument(service.Origin(), token, key + "+1", kJSON, padded((8 << 20) + 1), framing);
    EXPECT_EQ(over.status, 413) << framing.size();
    EXPECT_EQ(ErrorCode(over), "document_too_large") << over.body;
  }
}

TEST(SandboxDocuments, AKeyAnswersWithItsDocumentForTheSameRequestAndRefusesAnother) {
  TestService service(AutoApproval());
  std::string token = SignIn(service.Origin()).access;
  const std::string text = TextBody("first");
  auto created = PostDocument(service.Origin(), token, "A", kJSON, text);
  ASSERT_EQ(created.status, 201);
  // The same key, content type and bytes answer 200, and the body is byte for byte the first
  // answer.
  auto replayed = PostDocument(service.Origin(), token, "A", kJSON, text);
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, created.body);

  const std::string image = ImageBody(kBoundary, "PNG");
  auto createdImage = PostDocument(service.Origin(), token, "B", MultipartType(kBoundary), image);
  ASSERT_EQ(createdImage.status, 201);
  auto replayedImage = PostDocument(service.Origin(), token, "B", MultipartType(kBoundary), image);
  EXPECT_EQ(replayedImage.status, 200);
  EXPECT_EQ(replayedImage.body, createdImage.body);

  // This boundary has the same length as kBoundary, so the image request differs from the first
  // only in its framing.
  const std::string other = std::string(60, 'c');
  const struct {
    std::string name, key, contentType, body;
  } reused[] = {
      {"other content", "A", kJSON, TextBody("second")},
      {"same document, other bytes", "A", kJSON, TextBody("first") + " "},
      {"same bytes, other type", "A", kJSON + "; charset=utf-8", text},
      {"text under an image key", "B", kJSON, text},
      {"same image, other boundary", "B", MultipartType(other), ImageBody(other, "PNG")},
  };
  // Each case changes the content type or the body bytes under a key already in use. The
  // fingerprint then differs and the answer is 422.
  for (const auto& c : reused) {
    auto response = PostDocument(service.Origin(), token, c.key, c.contentType, c.body);
    EXPECT_EQ(response.status, 422) << c.name;
    EXPECT_EQ(ErrorCode(response), "idempotency_key_reused") << c.name;
  }
  // Keys are compared exactly, and the same request under a new key is a new document.
  auto fresh = PostDocument(service.Origin(), token, "a", kJSON, text);
  EXPECT_EQ(fresh.status, 201);
  EXPECT_NE(Answer(fresh)["id"].text, Answer(created)["id"].text);

  // The replays and refusals added nothing: there is one document per key.
  std::map<std::string, int> perKey;
  for (const Listed& d : Documents(service)) ++perKey[d.key];
  EXPECT_EQ(perKey, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"a", 1}}));

  // A key lives as long as its document.
  service.Advance(3600s);
  auto again = PostDocument(service.Origin(), SignIn(service.Origin()).access, "A", kJSON,
                            TextBody("second"));
  EXPECT_EQ(again.status, 201) << again.body;
}

TEST(SandboxDocuments, ExpiredDocumentsAreGoneFromEveryViewAndFromDisk) {
  testing::TempDir dir;
  Options options = AutoApproval();
  // Setting dataDir makes the store keep its documents as files in that directory.
  options.dataDir = dir / "data";
  TestService service(options);
  std::string token = SignIn(service.Origin()).access;
  auto hour =
      Answer(PostDocument(service.Origin(), token, "h", kJSON, TextBody("x", "Hour", 3600)));
  auto day = Answer(PostDocument(service.Origin(), token, "d", kJSON, TextBody("y", "Day", 86400)));
  // Each document is two files, a .data and a .json, so two documents make four.
  EXPECT_EQ(testing::ListDir(dir / "data").size(), 4u);

  // At 3599 s the hour document still answers. At 3600 s it is gone from the document URL, the
  // page, the library, the listing and the directory.
  service.Advance(3599s);
  EXPECT_EQ(Get(hour["documentUrl"].text).status, 200);
  service.Advance(1s);
  EXPECT_EQ(Get(hour["documentUrl"].text).status, 404);
  EXPECT_EQ(Get(hour["documentUrl"].text, "text/html").status, 404);
  auto library = Get(service.URL("/library"));
  EXPECT_EQ(library.body.find("Hour"), std::string::npos);
  EXPECT_NE(library.body.find("Day"), std::string::npos);
  ASSERT_EQ(Documents(service).size(), 1u);
  std::vector<std::string> files = testing::ListDir(dir / "data");
  EXPECT_EQ(files, (std::vector<std::string>{day["id"].text + ".data", day["id"].text + ".json"}));
  // An id of the usual shape that was never stored, and an empty id, both answer 404.
  EXPECT_EQ(Get(service.URL("/d/0123456789abcdef0123456789abcdef")).status, 404);
  EXPECT_EQ(Get(service.URL("/d/")).status, 404);
}

TEST(SandboxDocuments, BrowsersGetEscapedPagesAndTheLibraryNewestFirst) {
  TestService service(AutoApproval());
  std::string token = SignIn(service.Origin()).access;
  // Mixes Markdown with raw markup. The page must render the headings, paragraph, list and code
  // block, and escape every tag, including inside the fence where "#" is not a heading.
  const std::string content =
      "# Heading <i>\n\nSome <script>alert(1)</script> text\nover two lines\n\n"
      "- one & two\n- \"three\"\n\n```\n<b>code</b>\n\n# not a heading\n```\n";
  auto first = Answer(PostDocument(service.Origin(), token, "1", kJSON,
                                   TextBody(content, "<b>Title</b> & 'more'")));
  auto second = Answer(PostDocument(service.Origin(), token, "2", kJSON, TextBody("x", "Second")));

  // This is a typical browser Accept, with text/html first and no q, so it counts as asking for
  // HTML.
  auto page = Get(first["documentUrl"].text, "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(page.Header("Content-Security-Policy").starts_with("default-src 'none'"));
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  // Each fragment shows how <, >, &, ' and " are escaped, and the element that the Markdown
  // became.
  for (std::string piece :
       {"<h1>&lt;b&gt;Title&lt;/b&gt; &amp; &#39;more&#39;</h1>", "<h1>Heading &lt;i&gt;</h1>",
        "<p>Some &lt;script&gt;alert(1)&lt;/script&gt; text\nover two lines</p>",
        "<li>one &amp; two</li>\n<li>&quot;three&quot;</li>",
        "<pre><code>&lt;b&gt;code&lt;/b&gt;\n\n# not a heading\n</code></pre>"}) {
    EXPECT_NE(page.body.find(piece), std::string::npos) << piece << "\n" << page.body;
  }

  auto library = Get(service.URL("/library"));
  ASSERT_EQ(library.status, 200);
  EXPECT_EQ(library.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(library.Header("X-Frame-Options"), "DENY");
  // The link text is the escaped title, and the newer link must come first in the page.
  size_t newer = library.body.find("<a href=\"" + second["documentUrl"].text + "\">Second</a>");
  size_t older = library.body.find("<a href=\"" + first["documentUrl"].text +
                                   "\">&lt;b&gt;Title&lt;/b&gt; &amp; &#39;more&#39;</a>");
  ASSERT_NE(newer, std::string::npos) << library.body;
  ASSERT_NE(older, std::string::npos) << library.body;
  EXPECT_LT(newer, older);
  // The library shows expiresAt in the same text as the API answer.
  EXPECT_NE(library.body.find(first["expiresAt"].text), std::string::npos);
  // The bearer token must not appear anywhere in the page.
  EXPECT_EQ(library.body.find(token), std::string::npos);
}

TEST(SandboxDocuments, ADataDirectoryKeepsDocumentsAcrossRestartsInOwnerOnlyFiles) {
  testing::TempDir dir;
  Options options = AutoApproval();
  // The nested path does not exist yet; the start creates it.
  options.dataDir = dir / "nested/data";
  std::string text = "kept\n";
  std::string textID, imageID, textBody;
  {
    TestService first(options);
    std::string token = SignIn(first.Origin()).access;
    textBody = TextBody(text);
    textID = Answer(PostDocument(first.Origin(), token, "t", kJSON, textBody))["id"].text;
    imageID = Answer(PostDocument(first.Origin(), token, "i", MultipartType(kBoundary),
                                  ImageBody(kBoundary, "\x89PNG")))["id"]
                  .text;
  }
  // The directory must be owner-only 0700, and each file in it 0600.
  EXPECT_EQ(testing::Mode(options.dataDir), 0700u);
  for (const std::string& name : testing::ListDir(options.dataDir)) {
    EXPECT_EQ(testing::Mode(options.dataDir + "/" + name), 0600u) << name;
  }
  // What an interrupted write leaves behind goes at the next start; foreign files stay.
  testing::WriteFile(options.dataDir + "/" + std::string(32, 'f') + ".data", "orphan");
  testing::WriteFile(options.dataDir + "/.tovelin-0123", "partial");
  testing::WriteFile(options.dataDir + "/notes.txt", "mine");

  {
    TestService second(options);
    EXPECT_EQ(Get(second.URL("/d/" + textID)).body, text);
    auto image = Get(second.URL("/d/" + imageID));
    EXPECT_EQ(image.Header("Content-Type"), "image/png");
    EXPECT_EQ(image.body, "\x89PNG");
    std::vector<std::string> files = testing::ListDir(options.dataDir);
    EXPECT_EQ(files.size(), 5u);
    EXPECT_TRUE(std::find(files.begin(), files.end(), "notes.txt") != files.end());
    // The key survived with its document; a new document comes after the old ones.
    std::string token = SignIn(second.Origin()).access;
    auto replayed = PostDocument(second.Origin(), token, "t", kJSON, textBody);
    EXPECT_EQ(replayed.status, 200);
    EXPECT_EQ(Answer(replayed)["id"].text, textID);
    ASSERT_EQ(PostDocument(second.Origin(), token, "n", kJSON, TextBody("new")).status, 201);
    std::vector<Listed> listed = Documents(second);
    ASSERT_EQ(listed.size(), 3u);
    // The new document n lists first, and t, the oldest, lists last.
    EXPECT_EQ(listed[0].key, "n");
    EXPECT_EQ(listed[2].key, "t");
  }
  // Documents that expired while no sandbox ran are gone at the start.
  TestService third(options, 3600s);
  std::vector<Listed> listed = Documents(third);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, imageID);
  EXPECT_EQ(testing::ListDir(options.dataDir),
            (std::vector<std::string>{imageID + ".data", imageID + ".json", "notes.txt"}));
}

TEST(SandboxDocuments, ATemporaryDataDirectoryGoesWithTheSandbox) {
  std::string dir;
  {
    // Without a dataDir the service makes its own 0700 directory. The directory outlives Stop and
    // goes only when the TestService is destroyed.
    TestService service;
    dir = service.DataDir();
    EXPECT_EQ(testing::Mode(dir), 0700u);
    service.Stop();
    EXPECT_TRUE(testing::Exists(dir));
  }
  EXPECT_FALSE(testing::Exists(dir));
}

TEST(SandboxDocuments, AnUnsafeOrBrokenDataDirectoryStopsTheStart) {
  testing::TempDir dir;
  // 0755 lets others read the directory, which the start refuses. The last check shows the refusal
  // leaves the mode as it was.
  testing::MakeDir(dir / "open", 0755);
  testing::MakeDir(dir / "broken");
  // This metadata file cannot be loaded, and the error must name its path.
  testing::WriteFile(dir / ("broken/" + std::string(32, 'a') + ".json"), "{\"id\":1}");
  // A plain file where a directory is expected.
  testing::WriteFile(dir / "file", "");
  const struct {
    std::string dataDir, message;
  } cases[] = {
      {dir / "open", "unsafe permissions"},
      {dir / "broken", "load " + (dir / "broken") + "/" + std::string(32, 'a') + ".json"},
      {dir / "file", "refusing a symlink or unexpected file type"},
  };
  for (const auto& c : cases) {
    Options options;
    // Port 0 leaves the choice of a free port to the system; the start must fail whatever port it
    // gets.
    options.listen = ListenAddress{"127.0.0.1", 0};
    options.dataDir = c.dataDir;
    auto sandbox = Sandbox::Listen(options);
    ASSERT_FALSE(sandbox) << c.dataDir;
    EXPECT_NE(sandbox.error().Message().find(c.message), std::string::npos)
        << sandbox.error().Message();
  }
  EXPECT_EQ(testing::Mode(dir / "open"), 0755u);
}

TEST(SandboxAccount, DeletionEndsEveryDocumentAndTokenAndNamesItToTheirBearers) {
  TestService service(AutoApproval());
  SignedIn before = SignIn(service.Origin());
  auto document = Answer(PostDocument(service.Origin(), before.access, "k", kJSON, TextBody("x")));
  // The control answers 204, and everything after this line sees the deletion at once.
  ASSERT_EQ(Control(service.Origin(), "POST", "/_sandbox/account/delete").status, 204);

  EXPECT_TRUE(Documents(service).empty());
  EXPECT_EQ(Get(document["documentUrl"].text).status, 404);
  // The old access token now answers account_deleted, while a token never issued still gets
  // unauthorized.
  auto deleted = PostDocument(service.Origin(), before.access, "k2", kJSON, TextBody("x"));
  EXPECT_EQ(deleted.status, 401);
  EXPECT_EQ(ErrorCode(deleted), "account_deleted");
  auto unknown = PostDocument(service.Origin(), "nope", "k2", kJSON, TextBody("x"));
  EXPECT_EQ(ErrorCode(unknown), "unauthorized");
  // The issuer refuses the old refresh token with invalid_grant.
  auto refresh = PostForm(service.Issuer() + "/oauth2/token", {{"client_id", "lumora-tovelin-cli"},
                                                               {"grant_type", "refresh_token"},
                                                               {"refresh_token", before.refresh},
                                                               {"resource", service.Origin()}});
  EXPECT_EQ(refresh.status, 400);
  EXPECT_NE(refresh.body.find("\"invalid_grant\""), std::string::npos) << refresh.body;
  // Introspection reports both old tokens as inactive.
  for (const std::string& token : {before.access, before.refresh}) {
    auto introspection = PostForm(service.Issuer() + "/oauth2/introspect", {{"token", token}});
    EXPECT_EQ(introspection.body, R"({"active":false})");
  }

  // A new sign-in works, and key k gives 201 again because the key went with the documents.
  SignedIn after = SignIn(service.Origin());
  auto again = PostDocument(service.Origin(), after.access, "k", kJSON, TextBody("x"));
  EXPECT_EQ(again.status, 201) << "the key went with the account";
  // The old token stays account_deleted even after a new sign-in.
  EXPECT_EQ(ErrorCode(PostDocument(service.Origin(), before.access, "k3", kJSON, TextBody("x"))),
            "account_deleted");
}

TEST(SandboxAccount, TheNewControlsOnlyListenToTheListenAddress) {
  TestService service(AutoApproval());
  std::string token = SignIn(service.Origin()).access;
  ASSERT_EQ(PostDocument(service.Origin(), token, "k", kJSON, TextBody("x")).status, 201);
  // The port comes from the origin, so the Host headers below differ from the listen address only
  // by name.
  std::string port = service.Origin().substr(service.Origin().rfind(':') + 1);
  // Both hosts name the right port but not the literal listen address, so both controls answer
  // 403.
  for (std::string host : {"localhost:" + port, "rebound.example:" + port}) {
    EXPECT_EQ(Control(service.Origin(), "GET", "/_sandbox/documents", "", host).status, 403);
    EXPECT_EQ(Control(service.Origin(), "POST", "/_sandbox/account/delete", "", host).status, 403);
  }
  // The refused controls changed nothing: the document is still listed and uploads still work.
  EXPECT_EQ(Documents(service).size(), 1u);
  EXPECT_EQ(PostDocument(service.Origin(), token, "k2", kJSON, TextBody("x")).status, 201);
}

}  // namespace
}  // namespace tovelin::sandbox
