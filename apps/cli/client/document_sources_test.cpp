/*
 * Tests the sending of stdin, clipboard and file input against a recording HTTP server that
 * answers every upload with 201. The fixture sets TZ to UTC, fixes titleClock late in a UTC day
 * and replaces the clipboard reader with the fixture's `clipboard` string, which each test may
 * change. Each test compares the exact request body and Content-Type, or the exact error. Tests of
 * failures also check that no request was sent. Further tests check the cancellation of a waiting
 * read, the sorting of files into text, image and unsupported, the title rules, the retention
 * words and the media-type rules.
 */
#include "client/document_sources.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "platform/multipart.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace tovelin::client {
namespace {

using platform::Context;

// The server's reply to every request, so that each upload the code reaches succeeds.
const char kCreated[] = R"({"id":"d1","title":"T","documentUrl":"https://t.example/d/d1"})";
// The length is given so the embedded zero bytes are kept; the image cases expect these bytes to
// sniff as image/png.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const char kUnsupported[] =
    "; supported inputs are UTF-8 markdown/text files and PNG, JPEG, GIF, or WebP images";

class Sources : public ::testing::Test {
 protected:
  // The date title is the local date of this instant, in UTC for the test.
  testing::EnvVar tz{"TZ", "UTC"};
  // A fixed instant late in the UTC day; under UTC the date title is that day, and a zone ahead of
  // UTC moves it to the next day.
  testing::Swap<std::function<platform::SystemTime()>> clock{
      titleClock, [] { return platform::ParseRFC3339("2026-10-25T23:30:00Z").value(); }};
  std::string clipboard = "from the clipboard";
  // Returns the current value of `clipboard` on each call, so a test can change the clipboard
  // between sends.
  testing::Swap<std::function<platform::Result<std::string>(size_t)>> reader{
      clipboardReader,
      [this](size_t) -> platform::Result<std::string> { return clipboard; }};
  // Records each request as a head and body pair; Sent counts them.
  testing::RecordingServer server{201, kCreated};
  testing::TempDir dir;

  // localtime_r reads TZ only after tzset, so the UTC set by the member above takes effect here.
  void SetUp() override { tzset(); }

  std::string File(const std::string& name, const std::string& bytes) {
    testing::WriteFile(dir / name, bytes);
    return dir / name;
  }
  platform::Result<UploadResponse> Stdin(const std::string& input, std::string title = "",
                                         std::string ttl = "") {
    std::istringstream in(input);
    return SendStdin(Context::Background(), server.URL(), "tok", in, title, ttl);
  }
  platform::Result<UploadResponse> FileUpload(const std::string& path, std::string title = "",
                                              std::string ttl = "") {
    return SendFile(Context::Background(), server.URL(), "tok", path, title, ttl);
  }
  std::string LastBody() {
    auto requests = server.Requests();
    return requests.empty() ? "" : requests.back().second;
  }
  // The last request's Content-Type.
  std::string LastType() {
    auto requests = server.Requests();
    if (requests.empty()) return "";
    std::smatch m;
    // The leading \r\n restricts the match to a header line of the request head.
    std::regex_search(requests.back().first, m, std::regex("\r\nContent-Type: ([^\r]*)"));
    return m.empty() ? "" : m[1].str();
  }
  size_t Sent() { return server.Requests().size(); }
};

TEST_F(Sources, TextIsSentExactlyWithItsTitleAndRetention) {
  // The content goes out unchanged, the title's white space runs collapse to single blanks, and "
  // 7d " is trimmed to 604800 seconds.
  ASSERT_TRUE(Stdin("\n\n  # Notes <b>&\n\n", "  My\t\ttitle \n", " 7d "));
  EXPECT_EQ(LastBody(),
            R"({"content":"\n\n  # Notes \u003cb\u003e\u0026\n\n","title":"My title","ttlSeconds":604800})");
  EXPECT_EQ(LastType(), "application/json");

  // A blank title option falls back to the date, and an empty ttl to 259200 seconds.
  ASSERT_TRUE(SendClipboard(Context::Background(), server.URL(), "tok", " ", ""));
  EXPECT_EQ(LastBody(),
            R"({"content":"from the clipboard","title":"2026-10-25","ttlSeconds":259200})");

  // The invalid byte passes the blank check and is written as U+FFFD by the JSON writer.
  ASSERT_TRUE(Stdin(std::string("bad \xff byte")));
  EXPECT_EQ(LastBody(), R"({"content":"bad \ufffd byte","title":"2026-10-25","ttlSeconds":259200})");
}

TEST_F(Sources, LimitsAndEmptyInputs) {
  const std::string limit(kMaxContent, 'a');
  ASSERT_TRUE(Stdin(limit));
  // Taken after the one successful send; every failure below must leave the count unchanged.
  const size_t sent = Sent();
  const std::string tooLarge = "content exceeds the 1 MiB upload limit";
  // One byte over the limit fails on each source with its own prefix. The clipboard error has
  // none, because the reader hands over the extra byte and sendText rejects it.
  EXPECT_EQ(Stdin(limit + "a").error().Message(), "read stdin: " + tooLarge);
  EXPECT_EQ(FileUpload(File("big.txt", limit + "a")).error().Message(), "read file: " + tooLarge);
  clipboard = limit + "a";
  EXPECT_EQ(SendClipboard(Context::Background(), server.URL(), "tok", "", "").error().Message(),
            tooLarge);

  EXPECT_EQ(Stdin(" \n\t\n").error().Message(), "stdin is empty");
  // The empty-stdin error comes before the bad ttl is looked at.
  EXPECT_EQ(Stdin("", "", "forever").error().Message(), "stdin is empty");
  clipboard = "  ";
  EXPECT_EQ(SendClipboard(Context::Background(), server.URL(), "tok", "", "").error().Message(),
            "clipboard is empty (try `lumora-tovelin send --stdin` or `lumora-tovelin send "
            "--file PATH`)");
  // A blank file passes the empty-file check and is refused by sendText.
  EXPECT_EQ(FileUpload(File("blank.md", "  \n ")).error().Message(), "content is empty");
  EXPECT_EQ(FileUpload(File("empty.md", "")).error().Message(), "file is empty");
  EXPECT_EQ(FileUpload(" \t").error().Message(), "file path is required");
  EXPECT_EQ(FileUpload(dir / "missing.md").error().Message(),
            "open file: open " + dir / "missing.md" + ": no such file or directory");
  // A directory opens, but reading it fails with EISDIR, wrapped as "read file".
  EXPECT_EQ(FileUpload(dir.path()).error().Message(),
            "read file: read " + dir.path() + ": is a directory");
  EXPECT_EQ(Stdin("text", "", "7D").error().Message(), "ttl must be one of: 1h, 1d, 3d, 7d");
  // An image with a bad ttl fails before any boundary is made.
  EXPECT_EQ(FileUpload(File("p.png", kPNG), "", "2d").error().Message(),
            "ttl must be one of: 1h, 1d, 3d, 7d");
  // None of the failures above reached the server.
  EXPECT_EQ(Sent(), sent);
}

TEST_F(Sources, AnInterruptEndsAReadThatWaits) {
  // The write end stays open and unwritten, so a plain read on fds[0] would block.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::jthread interrupt([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // Returns once the poll loop sees the cancellation, within about one 100 ms slice of it.
  auto got = readUploadInput(fds[0], "/dev/stdin", ctx);
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context canceled");
}

TEST_F(Sources, ClipboardFailuresSayWhatToTry) {
  testing::Swap<std::function<platform::Result<std::string>(size_t)>> failing{
      clipboardReader, [](size_t) -> platform::Result<std::string> {
        return platform::Fail(platform::errors::New("no clipboard utility found"));
      }};
  EXPECT_EQ(ReadClipboardText().error().Message(),
            "read clipboard: no clipboard utility found (try `lumora-tovelin send --stdin`, "
            "`lumora-tovelin send --file PATH`, or install a clipboard utility)");
}

// Files go to text, image or refusal through the sniffed type, the extension and UTF-8 validity.
TEST_F(Sources, FilesAreSortedIntoTextImagesAndTheRest) {
  const std::string ok = "";
  const struct {
    std::string name, bytes;
    std::string outcome;  // "text", "image <type>" or the error
  } cases[] = {
      {"notes.md", "# Notes\n", "text"},
      {"data.json", R"({"a":1})", "text"},
      {"page.html", "<html><body>hi</body></html>", "text"},
      {"control.md", "\x01\x02 text with control bytes", "text"},
      {"control.dat", "\x01\x02 text with control bytes",
       "unsupported file type \"application/octet-stream\"" + std::string(kUnsupported)},
      {"latin1.txt", "caf\xe9", "unsupported file type \"text/plain\"" + std::string(kUnsupported)},
      {"doc.pdf", "%PDF-1.7\n...", "unsupported file type \"application/pdf\"" + std::string(kUnsupported)},
      {"photo.txt", kPNG, "image image/png"},
      {"anim.gif", "GIF89a\x01\x00", "image image/gif"},
      {"strange.webp", std::string("\x01\x02\x03\x00", 4), "image image/webp"},
  };
  for (const auto& c : cases) {
    size_t before = Sent();
    auto got = FileUpload(File(c.name, c.bytes));
    if (c.outcome == "text") {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(LastType(), "application/json") << c.name;
    } else if (c.outcome.starts_with("image ")) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The detected type must appear as the file part's Content-Type inside the multipart body.
      EXPECT_NE(LastBody().find("Content-Type: " + c.outcome.substr(6) + "\r\n"),
                std::string::npos)
          << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.outcome);
      // A refused file makes no request.
      EXPECT_EQ(Sent(), before) << c.name;
    }
  }
}

TEST_F(Sources, TheImageBodyByteForByte) {
  // A name with quotes checks the escaping of the filename parameter; the spaces around the path
  // check the trimming.
  std::string path = File("photo \"1\".txt", kPNG);
  ASSERT_TRUE(FileUpload(" " + path + " ", "", "1h"));
  std::string body = LastBody();
  std::string type = LastType();
  std::smatch m;
  // The boundary is matched as 60 lower-case hex characters, and the same value must separate the
  // parts.
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})")))
      << type;
  const std::string b = m[1];
  EXPECT_EQ(body, "--" + b +
                              "\r\nContent-Disposition: form-data; name=\"file\"; "
                              "filename=\"photo \\\"1\\\".txt\"\r\nContent-Type: image/png\r\n\r\n" +
                              kPNG + "\r\n--" + b +
                              "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n"
                              "photo \"1\"\r\n--" +
                              b +
                              "\r\nContent-Disposition: form-data; name=\"ttlSeconds\"\r\n\r\n"
                              "3600\r\n--" +
                              b + "--\r\n");
  ASSERT_TRUE(FileUpload(path));
  // A second upload of the same file must carry a different boundary.
  EXPECT_NE(LastType(), type) << "every body gets a fresh boundary";
}

TEST(Titles, CollapseAndDerive) {
  const std::string a119(119, 'a');
  const struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(120, 'a'), 120, std::string(120, 'a')},
      {std::string(121, 'a'), 120, a119 + "…"},
      {std::string(118, 'a') + " bc", 120, std::string(118, 'a') + "…"},
      {"  a \t\n b\u00a0\u2003c  ", 120, "a b c"},
      {"é" + std::string(200, 'x'), 3, "éx…"},
      {"abc", 1, "…"},
      {"", 120, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse(c.text, c.max), c.want) << c.text;

  // A zone ahead of UTC moves the fixed instant to the next local date.
  testing::EnvVar tz("TZ", "Asia/Tokyo");
  tzset();
  testing::Swap<std::function<platform::SystemTime()>> clock{
      titleClock, [] { return platform::ParseRFC3339("2026-10-25T23:30:00Z").value(); }};
  EXPECT_EQ(DeriveTitle(" \n"), "2026-10-26") << "the local date";
  EXPECT_EQ(DeriveTitle(" x  y "), "x y");
  const std::pair<std::string, std::string> files[] = {
      {"notes.md", "notes"},         {"/tmp/archive.tar.gz", "archive.tar"},
      {"dir/.md", "2026-10-26"},     {" a.b/file ", "file"},
      {"dir.d/", "dir"},             {"plain", "plain"},
  };
  for (const auto& [path, want] : files) EXPECT_EQ(DeriveFileTitle(path, ""), want) << path;
  EXPECT_EQ(DeriveFileTitle("notes.md", " Mine "), "Mine");
  // Restores the process time zone for the tests that follow.
  unsetenv("TZ");
  tzset();
}

TEST(Retention, Words) {
  const std::pair<std::string, int64_t> cases[] = {
      {"1h", 3600}, {"1d", 86400}, {" 3d\n", 259200}, {"7d", 604800}, {"", 259200}, {" ", 259200}};
  for (const auto& [word, seconds] : cases) EXPECT_EQ(NormalizeTTL(word).value_or(-1), seconds);
  // Matching is case-sensitive and exact, so other units and inner blanks are refused.
  for (const char* bad : {"7D", "2d", "1w", "3 d"}) {
    EXPECT_EQ(NormalizeTTL(bad).error().Message(), "ttl must be one of: 1h, 1d, 3d, 7d") << bad;
  }
}

TEST(MediaTypeRules, NormaliseAndClassify) {
  EXPECT_EQ(normalizeMediaType(""), "");
  EXPECT_EQ(normalizeMediaType("Text/Plain; charset=UTF-8"), "text/plain");
  EXPECT_EQ(normalizeMediaType(" IMAGE/PNG ;;bad"), "image/png");
  EXPECT_TRUE(isSupportedImageContentType("image/webp"));
  EXPECT_FALSE(isSupportedImageContentType("image/bmp"));
  EXPECT_TRUE(isTextContentType("text/html; charset=utf-8"));
  // Invalid UTF-8 is refused even when the given type is text.
  EXPECT_FALSE(isSupportedTextFile("a.md", "caf\xe9", "text/plain; charset=utf-8"));
}

}  // namespace
}  // namespace tovelin::client
