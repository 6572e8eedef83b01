// The send handler with every operation it reaches replaced.
#include <gtest/gtest.h>

#include <sstream>

#include "client/oauth.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/flags.h"
#include "testing/testing.h"

namespace tovelin::cli {
namespace {

using client::Config;
using client::UploadResponse;
using testing::Swap;
namespace errors = platform::errors;

using SendResult = Result<UploadResponse>;

// Each Swap member puts a recording lambda in place of one operation the handler reaches. The
// lambdas read the result members below each time they are called, so a test changes the outcome
// of later Send calls by assigning to those members, as the failure tests do.
class SendCommand : public ::testing::Test {
 protected:
  // Runs the handler against the fixture's own streams, so each test can read what it printed to
  // out and err.
  Error Send(Args args) { return runSend(args, out, err); }

  Result<Config> loaded = Config{"file", "https://tovelin.example", "c1", "at", "rt"};
  // The refreshed token is "fresh" and the flag is true, so by default the handler must save it
  // before uploading. The first test clears the flag to show the save is then skipped.
  Result<client::EnsuredToken> ensured =
      client::EnsuredToken{Config{"file", "https://tovelin.example", "c1", "fresh", "rt2"}, true};
  // The title holds quotes so that the printed line shows them escaped.
  SendResult answer = UploadResponse{"d1", "Notes \"1\"", "", "", 259200,
                                     "https://tovelin.example/d/d1", ""};
  // true sends an empty argument list to the clipboard; false sends it to standard input.
  Result<bool> terminal = true;
  // Empty by default, so opening the browser succeeds unless a test sets an error here.
  Error openError;
  std::vector<std::string> calls;
  // Stands in for standard input; the stdin stub reads its one line, so "stdin piped" in calls
  // proves the handler passed this stream through.
  std::istringstream input{"piped"};
  std::ostringstream out, err;

  Swap<std::istream*> stdinSwap{stdinReader(), &input};
  Swap<std::function<Result<Config>()>> load{ops().LoadConfig, [this] {
                                               calls.push_back("load");
                                               return loaded;
                                             }};
  Swap<std::function<Result<client::EnsuredToken>(const platform::Context&, std::string_view,
                                                  const Config&)>>
      ensure{ops().EnsureAccessToken,
             [this](const platform::Context&, std::string_view issuer, const Config& c) {
               // Records the token and issuer received, which must be those of the loaded
               // configuration, not the refreshed one.
               calls.push_back("ensure " + c.AccessToken + " " + std::string(issuer));
               return ensured;
             }};
  Swap<std::function<Error(const Config&)>> save{ops().SaveConfig, [this](const Config& c) {
                                                   calls.push_back("save " + c.AccessToken);
                                                   return Error();
                                                 }};
  Swap<std::function<SendResult(const platform::Context&, std::string_view, std::string_view,
                                std::string_view, std::string_view, std::string_view)>>
      file{ops().SendFile,
           [this](const platform::Context&, std::string_view base, std::string_view token,
                  std::string_view path, std::string_view title, std::string_view ttl) {
             // Path, title and TTL are bracketed so that leading or trailing spaces and empty
             // values stay visible in the recorded call.
             calls.push_back("file [" + std::string(path) + "] " + std::string(base) + " " +
                             std::string(token) + " [" + std::string(title) + "] [" +
                             std::string(ttl) + "]");
             return answer;
           }};
  Swap<std::function<SendResult(const platform::Context&, std::string_view, std::string_view,
                                std::istream&, std::string_view, std::string_view)>>
      stdinSend{ops().SendStdin, [this](const platform::Context&, std::string_view,
                                        std::string_view, std::istream& in, std::string_view,
                                        std::string_view) {
                  std::string text;
                  std::getline(in, text);
                  calls.push_back("stdin " + text);
                  return answer;
                }};
  Swap<std::function<SendResult(const platform::Context&, std::string_view, std::string_view,
                                std::string_view, std::string_view)>>
      clipboard{ops().SendClipboard, [this](const platform::Context&, std::string_view,
                                            std::string_view, std::string_view,
                                            std::string_view) {
                  calls.push_back("clipboard");
                  return answer;
                }};
  // This query is recorded too, so checks use calls.back() to see which source was chosen after
  // it.
  Swap<std::function<Result<bool>()>> isTerminal{ops().defaultStdinIsTerminal, [this] {
                                                   calls.push_back("terminal?");
                                                   return terminal;
                                                 }};
  Swap<std::function<Error(const std::string&)>> open{ops().OpenBrowser,
                                                      [this](const std::string& url) {
                                                        calls.push_back("open " + url);
                                                        return openError;
                                                      }};
};

// The three lines every successful upload prints: the title quoted with its inner quotes escaped,
// the document link, and the library label left empty because the answer carries no library link.
const char kLines[] =
    "Uploaded \"Notes \\\"1\\\"\"\nDocument: https://tovelin.example/d/d1\nLibrary: \n";

// The refreshed token is saved before the upload and then used for it, with the base URL from the
// loaded configuration. The file path reaches SendFile untrimmed.
TEST_F(SendCommand, RefreshesSavesThenUploadsAndPrintsThreeLines) {
  ASSERT_FALSE(Send({"--file", " notes.md ", "--title", "T", "--ttl=1h"}));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "load", "ensure at " + client::AuthIssuer, "save fresh",
                       "file [ notes.md ] https://tovelin.example fresh [T] [1h]"}));
  EXPECT_EQ(out.str(), kLines);
  EXPECT_EQ(err.str(), "");

  calls.clear();
  // Without a refresh nothing is saved, so the recorded calls go straight from ensure to the
  // upload.
  ensured->refreshed = false;
  ASSERT_FALSE(Send({"--stdin"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "ensure at " + client::AuthIssuer,
                                             "stdin piped"}));
}

// Conflicting or stray arguments fail before any operation runs, so calls stays empty.
TEST_F(SendCommand, OneSourceOnlyDecidedBeforeReadingAnything) {
  EXPECT_EQ(Send({"--file", "a.md", "--stdin"}).Message(),
            "choose only one input source: --file, --stdin, or --clipboard");
  EXPECT_EQ(Send({"--clipboard", "--stdin"}).Message(),
            "choose only one input source: --file, --stdin, or --clipboard");
  EXPECT_EQ(Send({"extra"}).Message(), "unexpected arguments: [extra]");
  EXPECT_TRUE(calls.empty());

  // A --file value of only whitespace counts as no file, leaving --stdin as the single source. The
  // first test shows that a non-blank path still keeps its spaces.
  ASSERT_FALSE(Send({"--file", " \t", "--stdin"}));
  EXPECT_EQ(calls.back(), "stdin piped");
}

// With no source flag the handler asks whether standard input is a terminal. A terminal means the
// clipboard, anything else means stdin, and a failed query is wrapped with "inspect stdin: ".
TEST_F(SendCommand, TheDefaultSourceFollowsStandardInput) {
  ASSERT_FALSE(Send({}));
  EXPECT_EQ(calls.back(), "clipboard");
  terminal = false;
  ASSERT_FALSE(Send({}));
  EXPECT_EQ(calls.back(), "stdin piped");
  terminal = platform::Fail(errors::New("stat /dev/stdin: bad file descriptor"));
  EXPECT_EQ(Send({}).Message(), "inspect stdin: stat /dev/stdin: bad file descriptor");
}

// Upload errors come back unwrapped after the refreshed token was already saved as the third call,
// and nothing reaches out.
TEST_F(SendCommand, FailuresPassThroughAndTheRefreshStaysSaved) {
  answer = platform::Fail(errors::New("upload failed: HTTP 400"));
  EXPECT_EQ(Send({"--clipboard"}).Message(), "upload failed: HTTP 400");
  EXPECT_EQ(calls[2], "save fresh");
  EXPECT_EQ(out.str(), "");

  calls.clear();
  // A failed ensure stops after two calls, load and ensure, before any save or upload. The answer
  // that still fails from above is never reached.
  ensured = platform::Fail(errors::New("not logged in; run `lumora-tovelin login`"));
  EXPECT_EQ(Send({"--clipboard"}).Message(), "not logged in; run `lumora-tovelin login`");
  EXPECT_EQ(calls.size(), 2u);
  // A load failure likewise passes through unchanged.
  loaded = platform::Fail(errors::New("config not found; run `lumora-tovelin login` first"));
  EXPECT_EQ(Send({"--clipboard"}).Message(), "config not found; run `lumora-tovelin login` first");
}

// The browser opens only after the three lines are printed. A failure to open is wrapped with
// "open browser: ", and the lines stay printed.
TEST_F(SendCommand, OpenComesAfterTheThreeLines) {
  ASSERT_FALSE(Send({"--clipboard", "--open"}));
  EXPECT_EQ(out.str(), std::string(kLines) + "Opened document in browser.\n");
  EXPECT_EQ(calls.back(), "open https://tovelin.example/d/d1");

  // Clears the output so that only the second run's lines are checked.
  out.str("");
  openError = errors::New("exec xdg-open: no such file or directory");
  EXPECT_EQ(Send({"--clipboard", "--open"}).Message(),
            "open browser: exec xdg-open: no such file or directory");
  EXPECT_EQ(out.str(), kLines);
}

TEST_F(SendCommand, HelpListsTheFlagsInNameOrder) {
  // -h returns ErrHelp and prints the usage to err, with the flags sorted by name, without
  // reaching any operation.
  EXPECT_TRUE(errors::Is(Send({"-h"}), platform::ErrHelp));
  EXPECT_EQ(err.str(),
            "Usage of send:\n"
            "  -clipboard\n    \tRead document content from the system clipboard\n"
            "  -file string\n    \tUpload a UTF-8 markdown/text file or supported image file\n"
            "  -open\n    \tOpen the uploaded document in a browser\n"
            "  -stdin\n    \tRead document content from standard input\n"
            "  -title string\n    \tOverride the document title (defaults to today's date)\n"
            "  -ttl string\n    \tDocument TTL: 1h, 1d, 3d, or 7d\n");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tovelin::cli
