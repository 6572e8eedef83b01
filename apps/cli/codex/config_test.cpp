/*
 * Tests the Codex home lookup, the hook state file, config.toml access, the installation lock and
 * the locating of the top-level notify assignment, each against real files in temporary
 * directories. State cases write state.json by hand and read it back through LoadState, so
 * decoding and validation are checked together, and encodeState is checked by round trip. Config
 * cases cover the size limit, the refusal of symbolic links and of other owners' files, and that a
 * write leaves only config.toml at mode 0600. Notify cases compare the located byte ranges with
 * the source text and reparse after replacement to show the surrounding bytes survive.
 */
#include "codex/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "privatefile/privatefile.h"
#include "testing/testing.h"

namespace tovelin::codex {
namespace {

using tovelin::testing::EnvVar;
using tovelin::testing::TempDir;
namespace t = tovelin::testing;

TEST(CodexHome, ComesFromCodexHomeMadeAbsoluteElseTheUsersHome) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // absolutePath joins the working directory and the path with a slash and then cleans the result.
  // At the root the expected prefix is therefore empty, or the expected value would start with a
  // doubled slash that the cleaned result lacks.
  const std::string base = std::string(cwd) == "/" ? "" : cwd;
  // In these cases a ".." and a trailing slash are cleaned, and a relative CODEX_HOME is resolved
  // against the working directory. An empty CODEX_HOME falls back to HOME, and with neither set
  // Home fails.
  struct Case {
    std::optional<std::string> codexHome, home;
    std::string want, wantError;
  } cases[] = {
      {"/srv/codex/../codex-home/", "/home/zoe", "/srv/codex-home", ""},
      {"state/./codex", "/home/zoe", base + "/state/codex", ""},
      {"", "/home/zoe/", "/home/zoe/.codex", ""},
      {std::nullopt, "/home/zoe", "/home/zoe/.codex", ""},
      {std::nullopt, std::nullopt, "", "$HOME is not defined"},
  };
  for (const Case& c : cases) {
    // A nullopt leaves the variable absent or empty, and Home treats both alike.
    EnvVar codexHome("CODEX_HOME", c.codexHome);
    EnvVar home("HOME", c.home);
    Result<std::string> got = Home();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// LoadState checks the hook directory before reading the file, so the directory must exist for
// state.json to be found.
void writeState(const std::string& home, const std::string& json) {
  t::MakeDir(home + "/tovelin-hook");
  t::WriteFile(statePath(home), json);
}

TEST(CodexState, DecodesLenientlyAndValidatesInOrder) {
  // Members in declaration order: command, previous, previous assignment, TTL, upload plans. The
  // first case must decode to exactly this.
  const State legacy{{"/opt/t", "hooks", "codex", "notify"},
                     {"notify-send", "Codex"},
                     "notify = [\"notify-send\", \"Codex\"]",
                     "3d",
                     true};
  // Decoding errors are wrapped with the backup hint, while validation errors come back as
  // validateState makes them. Validation checks the command first, then previous, then the TTL, so
  // the case with both a relative executable and a 2d retention reports the command.
  struct Case {
    const char* name;
    std::string json;
    State want;
    std::string wantError;
  } cases[] = {
      {"case-insensitive names, unknown members, uploadPlans missing",
       R"({"COMMAND": ["/opt/t", "hooks", "codex", "notify"], "Previous": ["notify-send", "Codex"],
           "previousassignment": "notify = [\"notify-send\", \"Codex\"]", "ttl": "3d", "extra": 1})",
       legacy, ""},
      {"a later member wins, and a later null keeps the earlier value",
       R"({"command": ["/x"], "command": ["/opt/t", "hooks", "codex", "stop"], "ttl": "1h",
           "uploadPlans": false, "uploadPlans": null})",
       State{{"/opt/t", "hooks", "codex", "stop"}, {}, "", "1h", false}, ""},
      {"not JSON",
       "{\"command\": [",
       {},
       "invalid Tovelin hook state; restore the Codex configuration backup"},
      {"wrong member type",
       R"({"command": "/opt/t hooks codex stop", "ttl": "1h"})",
       {},
       "invalid Tovelin hook state; restore the Codex configuration backup"},
      {"text after the object",
       R"({"ttl": "1h"} {})",
       {},
       "invalid Tovelin hook state; restore the Codex configuration backup"},
      {"three arguments",
       R"({"command": ["/opt/t", "hooks", "codex"], "ttl": "1h"})",
       {},
       "invalid Tovelin notification command"},
      {"relative executable, and a bad retention reported after it",
       R"({"command": ["opt/t", "hooks", "codex", "stop"], "ttl": "2d"})",
       {},
       "invalid Tovelin notification command"},
      {"unknown event",
       R"({"command": ["/opt/t", "hooks", "codex", "start"], "ttl": "1h"})",
       {},
       "invalid Tovelin notification command"},
      {"empty previous executable",
       R"({"command": ["/opt/t", "hooks", "codex", "notify"], "previous": ["", "x"], "ttl": "1h"})",
       {},
       "invalid previous notification command"},
      {"retention 2d",
       R"({"command": ["/opt/t", "hooks", "codex", "stop"], "ttl": "2d"})",
       {},
       "invalid Tovelin hook retention"},
  };
  // Each case gets its own directory, so no state.json carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeState(dir.path(), c.json);
    Result<LoadedState> got = LoadState(dir.path());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->found);
    EXPECT_EQ(got->state, c.want);
  }
}

// First there is no Codex home at all, then the hook directory is present but empty. Both give
// found false and a default State whose UploadPlans is true.
TEST(CodexState, MissingDirectoryOrFileIsNotFoundButAnUnsafeDirectoryIsAnError) {
  TempDir dir;
  std::string home = dir / "codex";
  for (bool makeDir : {false, true}) {
    if (makeDir) {
      t::MakeDir(home);
      t::MakeDir(home + "/tovelin-hook");
    }
    Result<LoadedState> got = LoadState(home);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->found);
    EXPECT_EQ(got->state, State{});
    EXPECT_TRUE(got->state.UploadPlans);
  }
  // A hook directory that others can read fails the directory check, and that error is returned
  // rather than treated as not found.
  ASSERT_EQ(chmod((home + "/tovelin-hook").c_str(), 0755), 0);
  Result<LoadedState> got = LoadState(home);
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::errors::Is(got.error(), privatefile::ErrUnsafePermissions));
}

TEST(CodexState, EncodesIndentedWithoutTrailingNewlineAndReadsBack) {
  struct Case {
    State state;
    std::string want;
  } cases[] = {
      {State{{"/opt/t", "hooks", "codex", "notify"},
             {"notify-send", "<Codex>"},
             "notify = [\"notify-send\", \"<Codex>\"]",
             "1d",
             false},
       "{\n"
       "  \"command\": [\n"
       "    \"/opt/t\",\n"
       "    \"hooks\",\n"
       "    \"codex\",\n"
       "    \"notify\"\n"
       "  ],\n"
       "  \"previous\": [\n"
       "    \"notify-send\",\n"
       "    \"\\u003cCodex\\u003e\"\n"
       "  ],\n"
       "  \"previousAssignment\": \"notify = [\\\"notify-send\\\", "
       "\\\"\\u003cCodex\\u003e\\\"]\",\n"
       "  \"ttl\": \"1d\",\n"
       "  \"uploadPlans\": false\n"
       "}"},
      {State{{"/opt/t", "hooks", "codex", "stop"}, {}, "", "7d", true},
       "{\n"
       "  \"command\": [\n"
       "    \"/opt/t\",\n"
       "    \"hooks\",\n"
       "    \"codex\",\n"
       "    \"stop\"\n"
       "  ],\n"
       "  \"ttl\": \"7d\",\n"
       "  \"uploadPlans\": true\n"
       "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeState(c.state), c.want);
    TempDir dir;
    writeState(dir.path(), encodeState(c.state));
    Result<LoadedState> got = LoadState(dir.path());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->state, c.state);
  }
}

// kMaxConfigSize is 4 << 20, or 4194304 bytes. A file of exactly that size reads whole, and one
// byte more fails because readConfig checks the size after each append.
TEST(CodexConfig, ReadsUpToFourMebibytes) {
  TempDir home;
  // A missing config.toml gives empty content rather than an error.
  Result<std::string> missing = readConfig(home.path());
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, "");

  std::string content(kMaxConfigSize, '#');
  content.back() = '\n';
  t::WriteFile(home / "config.toml", content, 0644);
  Result<std::string> got = readConfig(home.path());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, content);

  t::WriteFile(home / "config.toml", content + "\n", 0644);
  got = readConfig(home.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Codex configuration exceeds the supported size");
}

// readConfig and writeConfig both refuse the link by its type without following it, so the file it
// points to keeps its content.
TEST(CodexConfig, RefusesASymbolicLinkOrAnotherUsersFile) {
  TempDir home;
  t::WriteFile(home / "real.toml", "model = \"o3\"\n");
  ASSERT_EQ(symlink("real.toml", (home / "config.toml").c_str()), 0);
  Result<std::string> got = readConfig(home.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::errors::Is(got.error(), privatefile::ErrUnexpectedType));
  EXPECT_TRUE(
      platform::errors::Is(writeConfig(home.path(), "x = 1\n"), privatefile::ErrUnexpectedType));
  EXPECT_EQ(t::ReadFile(home / "real.toml"), "model = \"o3\"\n");

  // A config.toml owned by another user is refused with ErrNotOwner even though it is a regular
  // file.
  TempDir other;
  t::WriteFile(other / "config.toml", "model = \"o3\"\n");
  ASSERT_EQ(chown((other / "config.toml").c_str(), t::OtherUser(), static_cast<gid_t>(-1)), 0);
  got = readConfig(other.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::errors::Is(got.error(), privatefile::ErrNotOwner));
}

// An existing 0644 file is tightened to 0600 and its content replaced. Afterwards the directory
// holds only config.toml, so no temporary file is left beside it.
TEST(CodexConfig, WriteSecuresTheFileAndReplacesItWhole) {
  TempDir home;
  t::WriteFile(home / "config.toml", "model = \"o3\"\n", 0644);
  ASSERT_FALSE(writeConfig(home.path(), "model = \"gpt-5\"\n"));
  EXPECT_EQ(t::ReadFile(home / "config.toml"), "model = \"gpt-5\"\n");
  EXPECT_EQ(t::Mode(home / "config.toml"), 0600u);
  EXPECT_EQ(t::ListDir(home.path()), std::vector<std::string>{"config.toml"});
}

// configLock creates the Codex home and the hook directory at 0700 and the lock file at 0600 when
// they are missing.
TEST(CodexConfig, LockIsExclusiveUntilReleased) {
  TempDir dir;
  std::string home = dir / "codex";
  Result<platform::ScopedRelease> first = configLock(home);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(t::Mode(home), 0700u);
  EXPECT_EQ(t::Mode(home + "/tovelin-hook"), 0700u);
  EXPECT_EQ(t::Mode(home + "/tovelin-hook/install.lock"), 0600u);

  // Each attempt opens the file anew, and flock excludes other open descriptions even within
  // one process.
  Result<platform::ScopedRelease> second = configLock(home);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another Tovelin hook setup command is active");

  // After release the lock can be taken again, and the lock file itself is kept.
  first->Release();
  EXPECT_TRUE(configLock(home));
  EXPECT_TRUE(t::Exists(home + "/tovelin-hook/install.lock"));
}

// text is the exact byte range expected, from the key's first character to the closing bracket, so
// indentation and anything after the bracket stay outside, even comments that hold a ]. The CRLF,
// non-ASCII and byte order mark cases check the conversion from toml++'s code-point columns to
// bytes. A notify inside a string, a table or a dotted key is not top-level, so the multi-line
// string case finds the later assignment and the other two locate nothing.
TEST(CodexNotify, LocatesTheTopLevelAssignmentAsBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> text;  // nullopt: not located
    std::vector<std::string> command;
  } cases[] = {
      {"bare key",
       "model = \"o3\"\nnotify = [\"/bin/n\", \"x\"]\n",
       "notify = [\"/bin/n\", \"x\"]",
       {"/bin/n", "x"}},
      {"indentation and trailing comment left out",
       "\t  notify=[\"a\"]  # mine ]\n",
       "notify=[\"a\"]",
       {"a"}},
      {"quoted key", "\"notify\" = [\"a\"] \n", "\"notify\" = [\"a\"]", {"a"}},
      {"literal key", "'notify' = [\"a\"]\n", "'notify' = [\"a\"]", {"a"}},
      {"escaped key", "\"no\\u0074ify\" = [\"a\"]\n", "\"no\\u0074ify\" = [\"a\"]", {"a"}},
      {"multi-line array with comments",
       "notify = [\n  \"a\", # first ]\n  # ]\n  \"b\",\n] # end\nx = 1\n",
       "notify = [\n  \"a\", # first ]\n  # ]\n  \"b\",\n]",
       {"a", "b"}},
      {"CRLF",
       "a = 1\r\n\r\nnotify = [\r\n \"a\"\r\n]\r\nb = 2\r\n",
       "notify = [\r\n \"a\"\r\n]",
       {"a"}},
      {"non-ASCII before and inside",
       "# Grüße ✓ 🎉\nname = \"Zoë 🎉\" # ☃\nnotify = [\"/bin/ü\", \"✓🎉\"] # ☃\n",
       "notify = [\"/bin/ü\", \"✓🎉\"]",
       {"/bin/ü", "✓🎉"}},
      {"byte order mark", "\xEF\xBB\xBFnotify = [\"é\"]\n", "notify = [\"é\"]", {"é"}},
      {"multi-line string before it",
       "x = \"\"\"\nnotify = [\"no\"]\n\"\"\"\nnotify = [\"yes\"]",
       "notify = [\"yes\"]",
       {"yes"}},
      {"empty array", "notify = []\n", "notify = []", {}},
      {"inside a table", "[tui]\nnotify = [\"a\"]\n", std::nullopt, {}},
      {"dotted key", "tui.notify = [\"a\"]\n", std::nullopt, {}},
      {"no notify", "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NotifyAssignment> got = parseNotify(c.content);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->command, c.command);
    // When nothing is located there is no range and the command stays empty.
    if (!c.text) {
      EXPECT_EQ(got->start, -1);
      continue;
    }
    EXPECT_EQ(got->text, *c.text);
    ASSERT_GE(got->start, 0);
    // The reported range must cut exactly the expected text out of the original content.
    EXPECT_EQ(c.content.substr(got->start, got->end - got->start), *c.text);
    // The range is what a migration swaps, so everything around it must survive as it was.
    std::string replaced = replaceNotify(c.content, got->start, got->end, "notify = [\"z\"]");
    EXPECT_EQ(replaced,
              c.content.substr(0, got->start) + "notify = [\"z\"]" + c.content.substr(got->end));
    // Reparsing shows the replaced content is still valid TOML whose notify is the new command.
    Result<NotifyAssignment> again = parseNotify(replaced);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->command, std::vector<std::string>{"z"});
  }
}

// An unterminated array, a duplicate key and invalid UTF-8 all fail in the TOML parser with one
// message. Element types are checked before the executable, so an empty executable followed by a
// number reports the type error.
TEST(CodexNotify, RefusesInvalidTOMLAndMalformedCommands) {
  struct Case {
    std::string content, wantError;
  } cases[] = {
      {"notify = [\"a\"\n", "invalid Codex TOML; fix config.toml before installing Tovelin"},
      {"a = 1\na = 2\n", "invalid Codex TOML; fix config.toml before installing Tovelin"},
      {"x = \"\xff\"\n", "invalid Codex TOML; fix config.toml before installing Tovelin"},
      {"notify = \"notify-send\"\n", "Codex notify must be a command array"},
      {"[notify]\ncmd = \"a\"\n", "Codex notify must be a command array"},
      {"notify = [\"a\", 1]\n", "Codex notify arguments must be strings"},
      {"notify = [\"\", 1]\n", "Codex notify arguments must be strings"},
      {"notify = [\"\", \"a\"]\n", "Codex notify executable is empty"},
  };
  for (const Case& c : cases) {
    Result<NotifyAssignment> got = parseNotify(c.content);
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().Message(), c.wantError) << c.content;
  }
}

}  // namespace
}  // namespace tovelin::codex
