// `send` run as a process against the sandbox service: every kind of input arrives and can be
// fetched back exactly, a due token is refreshed and kept, retries make one document, and a
// deleted account leaves no tokens behind.
#include <unistd.h>

#include <regex>
#include <thread>

#include "cmd/sandbox_e2e.h"
#include "platform/process.h"

namespace tovelin {
namespace {

using namespace std::chrono_literals;

// Adds helpers for running send and for inspecting the file credential store and the sandbox's
// document list.
class SendE2E : public SandboxE2E {
 protected:
  // Sends and returns the document URL printed on the second result line.
  std::string SendOK(std::vector<std::string> args, std::optional<std::string> input = {},
                     std::map<std::string, std::optional<std::string>> env = {}) {
    // Prepends the binary and the send command to the caller's flags.
    args.insert(args.begin(), {TOVELIN_SANDBOXED_CLI, "send"});
    testing::ProcessOptions options{.env = Env(), .input = input};
    // Per-call entries replace those of Env() with the same key.
    for (auto& [k, v] : env) options.env[k] = v;
    ProcessResult r = testing::Run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The first group captures the document URL; the library URL must be exactly origin plus
    // /library.
    EXPECT_TRUE(std::regex_match(r.out, m,
                                 std::regex("Uploaded \"[^\n]*\"\nDocument: (http[^\n]+)\n"
                                            "Library: " + kOrigin + "/library\n")))
        << r.out;
    // An empty string when the output did not match, so the caller's later checks fail.
    return m.empty() ? "" : m[1].str();
  }
  std::string CredentialFile() {
    client::Config cfg{"file", kOrigin, client::DefaultClientID};
    // Builds the path under the test's config directory where the file store keeps this account's
    // tokens.
    return home / ("config/lumora-tovelin/credentials/file/" + client::credentialAccount(cfg) +
                   ".json");
  }
  size_t Documents(Sandbox& sandbox) {
    std::string list = sandbox.Get("/_sandbox/documents").body;
    auto parsed = platform::json::Parse(list);
    EXPECT_TRUE(parsed) << list;
    // The number of items in the sandbox's document list, or 0 if it does not parse.
    return parsed ? parsed->items.size() : 0;
  }
};

TEST_F(SendE2E, FilesStandardInputAndTheClipboardComeBackExactly) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");

  // Markup characters and non-ASCII bytes must come back unchanged.
  const std::string markdown = "# Notes\n\n- one <two> & \"three\"\n- \xc3\xa9t\xc3\xa9\n";
  testing::WriteFile(home / "notes.md", markdown);
  std::string url = SendOK({"--file", home / "notes.md"});
  platform::HTTPResponse fetched = sandbox.Get(url);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, markdown);

  // The literal holds NUL bytes, so its length is given explicitly; otherwise the string would
  // stop at the first NUL.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  testing::WriteFile(home / "pixel.png", png);
  url = SendOK({"--file", home / "pixel.png", "--ttl", "1h"});
  fetched = sandbox.Get(url);
  EXPECT_EQ(fetched.body, png);
  // An image file must be served back with its image type, not as text.
  EXPECT_EQ(fetched.Header("Content-Type"), "image/png");

  // Leading and trailing spaces and blank lines must survive the upload.
  const std::string piped = "\n  piped text, blank lines kept  \n\n";
  url = SendOK({}, piped);
  EXPECT_EQ(sandbox.Get(url).body, piped);

  // Without an X server, the clipboard check is skipped; the checks above have already run.
  if (!testing::XServer::Available()) GTEST_SKIP() << "needs Xvfb and xclip for the clipboard";
  testing::XServer x;
  const std::string copied = "copied \xe2\x80\x94 from the X clipboard\n";
  ASSERT_TRUE(x.SetClipboard(copied)) << "Xvfb did not come up";
  url = SendOK({"--clipboard", "--title", "Clip"}, std::nullopt,
               {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(sandbox.Get(url).body, copied);
}

TEST_F(SendE2E, ADueTokenIsRefreshedAndSavedBeforeTheUpload) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  std::optional<client::Config> before = Stored("file");
  ASSERT_TRUE(before);
  // Due now; and the upload that follows is refused, so only the refresh can have saved.
  std::string stored = testing::ReadFile(CredentialFile());
  stored.replace(stored.find(before->ExpiresAt), before->ExpiresAt.size(), "2020-01-01T00:00:00Z");
  testing::WriteFile(CredentialFile(), stored);
  // Scripts the sandbox to answer the next document upload with 400.
  EXPECT_EQ(sandbox
                .Post("/_sandbox/script",
                      R"({"path":"/api/documents","answers":[{"status":400,"body":"{}"}]})",
                      "application/json")
                .status,
            204);
  ProcessResult r = testing::Run({TOVELIN_SANDBOXED_CLI, "send", "--stdin"},
                                 {.env = Env(), .input = "refreshed first"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: upload failed: HTTP 400\n");
  std::optional<client::Config> after = Stored("file");
  ASSERT_TRUE(after);
  EXPECT_NE(after->AccessToken, before->AccessToken);
  // The rotated refresh token must have been saved even though the upload failed.
  EXPECT_NE(after->RefreshToken, before->RefreshToken) << "the rotated refresh token is kept";
  EXPECT_NE(after->ExpiresAt, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(sandbox.Active(after->RefreshToken));
  // Rotation deactivates the old refresh token on the server.
  EXPECT_FALSE(sandbox.Active(before->RefreshToken));
}

TEST_F(SendE2E, AnAnswerLostAfterTheDocumentWasMadeGivesOneDocument) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  // The first attempt creates the document but answers 503; the retry carries the same key.
  EXPECT_EQ(sandbox
                .Post("/_sandbox/script",
                      R"({"path":"/api/documents","answers":[{"status":503,"process":true}]})",
                      "application/json")
                .status,
            204);
  std::string url = SendOK({"--stdin"}, "sent once\n");
  EXPECT_EQ(sandbox.Get(url).body, "sent once\n");
  // The retry must not have created a second document.
  EXPECT_EQ(Documents(sandbox), 1u);
}

TEST_F(SendE2E, ADeletedAccountLeavesNoTokensBehind) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  ASSERT_TRUE(Stored("file"));
  // Any 2xx answer counts as a successful deletion.
  EXPECT_EQ(sandbox.Post("/_sandbox/account/delete", "", "application/json").status / 100, 2);
  testing::ProcessOptions options{.env = Env(), .input = "text"};
  ProcessResult r = testing::Run({TOVELIN_SANDBOXED_CLI, "send", "--stdin"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Tovelin upload authorization denied; check auth status and log in again if "
            "necessary\n");
  // run's invalidated-session clean-up removed the tokens, but the settings file is kept.
  EXPECT_FALSE(Stored("file"));
  EXPECT_TRUE(testing::Exists(home / "config/lumora-tovelin/config.json"));
}

TEST_F(SendE2E, OpenWithoutAnOpenerPrintsTheResultThenFails) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  testing::TempDir empty;
  testing::ProcessOptions options{.env = Env(), .input = "open me"};
  // An empty directory as PATH means no xdg-open can be found.
  options.env["PATH"] = empty.path();
  ProcessResult r = testing::Run({TOVELIN_SANDBOXED_CLI, "send", "--stdin", "--open"}, options);
  EXPECT_EQ(r.status, 1);
  // The title defaults to a ten-character date when none is given.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Uploaded \"[0-9-]{10}\"\nDocument: " + kOrigin +
                                                 "/d/[^\n]+\nLibrary: " + kOrigin + "/library\n")))
      << r.out;
  EXPECT_EQ(r.err, "Error: open browser: exec xdg-open: no such file or directory\n");
  // The document was uploaded before opening it failed.
  EXPECT_EQ(Documents(sandbox), 1u);
}

}  // namespace
}  // namespace tovelin
