/*
 * Tests for the Codex Stop hook installer: the exact text of the registration block, its removal
 * after Codex has inserted tables into it, and Install and Uninstall run against a temporary home
 * directory. Most cases write config.toml, the state file and the backup, call the function under
 * test, then compare a Files snapshot of all three with what is expected, so a refusal is shown to
 * leave every byte as it was. The expected block is written out by hand rather than built with
 * stopRegistration, so any change in the generated text shows up as a mismatch. Some tests change
 * a file's owner, run the flock command in a child process, or lower the process's file size
 * limit.
 */
#include "codex/install.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "codex/config.h"
#include "privatefile/privatefile.h"
#include "testing/testing.h"

namespace tovelin::codex {
namespace {

using tovelin::testing::TempDir;
namespace t = tovelin::testing;

// An absolute path with no single quote, control character or marker, so each argument is
// single-quoted unchanged; the blocks and states built from it are the expected output in most
// cases.
const std::string kExe = "/opt/lumora/bin/lumora-tovelin";
// The command line as stopRegistration writes it: shellQuote puts single quotes around each of the
// four arguments, and because the result then holds a single quote, tomlString uses a basic string
// in double quotes.
const std::string kCommandLine =
    R"(command = "'/opt/lumora/bin/lumora-tovelin' 'hooks' 'codex' 'stop'")";

// Starts with the empty line and ends with the end marker's newline, as stopRegistration does;
// 'command' is literal because it holds no quote or control character. The command line is a
// parameter so cases can vary its quoting or append an edit.
std::string blockWith(const std::string& commandLine) {
  return "\n"
         "# >>> Lumora Tovelin Stop hook >>>\n"
         "[[hooks.Stop]]\n"
         "[[hooks.Stop.hooks]]\n"
         "async = true\n" +
         commandLine +
         "\n"
         "timeout = 70\n"
         "type = 'command'\n"
         "# <<< Lumora Tovelin Stop hook <<<\n";
}
// The exact block Install appends for kExe, and the text removeStop must find whole.
const std::string kBlock = blockWith(kCommandLine);

// The block as Codex leaves it after the user trusted the hook: its own tables go just before
// the file's last line, which is the end marker.
std::string withTables(const std::string& block, const std::string& tables) {
  // The tables go between the last key line and the end marker's line, the place where
  // removeAroundForeignTables looks for them.
  size_t end = block.rfind("# <<<");
  return block.substr(0, end) + tables + block.substr(end);
}
// from must occur in text; only its first occurrence is replaced.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}
// A table of the kind Codex adds for a trusted hook: a blank line, then a header, then a key; it
// parses alone and puts nothing under hooks.Stop, so wholeForeignTables accepts it and removal
// keeps it.
const std::string kTrust =
    "\n[hooks.state.\"/root/.codex/config.toml:stop:0:0\"]\ntrusted_hash = \"sha256:0f3a\"\n";

// The same four arguments Install puts in next.Command, so removeStop rebuilds exactly the block
// Install wrote.
std::vector<std::string> stopCommand(const std::string& exe) {
  return {exe, "hooks", "codex", "stop"};
}
// Encoded by the same encodeState Install uses, so the state file can be compared byte for byte;
// the previous command and assignment stay empty as for a Stop registration.
std::string stopState(const std::string& exe, const std::string& ttl, bool uploadPlans) {
  return encodeState(State{stopCommand(exe), {}, "", ttl, uploadPlans});
}

// nullopt marks a file that does not exist, so an absent file and an empty one differ; the
// defaulted == compares all three fields.
struct Files {
  std::optional<std::string> config, state, backup;
  bool operator==(const Files&) const = default;
};
Files snapshot(const std::string& home) {
  auto read = [](const std::string& path) -> std::optional<std::string> {
    if (!t::Exists(path)) return std::nullopt;
    return t::ReadFile(path);
  };
  return {read(home + "/config.toml"), read(statePath(home)),
          read(home + "/tovelin-hook/config.original.toml")};
}
// Creates the tovelin-hook directory first, since the state file lives inside it.
void writeState(const std::string& home, const std::string& json) {
  t::MakeDir(home + "/tovelin-hook");
  t::WriteFile(statePath(home), json);
}

TEST(CodexStopBlock, QuotesThePathForTheShellAndForTOML) {
  struct Case {
    std::string exe, commandLine, shellText;
  } cases[] = {
      {kExe, kCommandLine, "'/opt/lumora/bin/lumora-tovelin' 'hooks' 'codex' 'stop'"},
      {"/opt/it's/t", R"(command = "'/opt/it'\"'\"'s/t' 'hooks' 'codex' 'stop'")",
       R"('/opt/it'"'"'s/t' 'hooks' 'codex' 'stop')"},
      {R"(/opt/a"b\c)", R"(command = "'/opt/a\"b\\c' 'hooks' 'codex' 'stop'")",
       R"('/opt/a"b\c' 'hooks' 'codex' 'stop')"},
      {"/opt/t\tx\x01\x7f\b\f\r\n",
       R"(command = "'/opt/t\tx\u0001\u007F\b\f\r\n' 'hooks' 'codex' 'stop'")",
       "'/opt/t\tx\x01\x7f\b\f\r\n' 'hooks' 'codex' 'stop'"},
      {"/home/zoë/🎉 bin/t", R"(command = "'/home/zoë/🎉 bin/t' 'hooks' 'codex' 'stop'")",
       "'/home/zoë/🎉 bin/t' 'hooks' 'codex' 'stop'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    Result<std::string> block = stopRegistration(stopCommand(c.exe));
    ASSERT_TRUE(block) << block.error().Message();
    EXPECT_EQ(*block, blockWith(c.commandLine));
    // Parsing the block back checks that both layers of quoting undo to exactly the shell text.
    toml::table doc = toml::parse(*block);
    EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"].value<std::string>(), c.shellText);
  }
}

TEST(CodexStopBlock, RemovalTakesOnlyTheClientsOwnLines) {
  // A user line before the block, with a trailing comment, that every removal must keep.
  const std::string prefix = "model = \"o3\" # keep\n";
  // Starts with a comment and holds its own [[hooks.Stop]] entry; parsed alone its hooks.Stop is
  // an array, so it is accepted, while a lone [[hooks.Stop.hooks]] makes hooks.Stop a table and is
  // refused.
  const std::string projectTables =
      "# trusted by Codex\n[projects.\"/tmp/x\"]\n\ntrust_level = \"trusted\"\n\n"
      "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"say done\"\n\n";
  // Each refusal comes from a different check: a begin-marker count other than one, no whole block
  // and no unchanged head, a second end marker, text that starts with a key line or has no header,
  // text that fails to parse, or a hooks.Stop that is not an array.
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;  // nullopt: refused as changed
  } cases[] = {
      {"whole block at the end", prefix + kBlock, prefix},
      {"whole block followed by the user's text", prefix + kBlock + "[tui]\nx = 1\n",
       prefix + "[tui]\nx = 1\n"},
      {"Codex trust table before the end marker", prefix + withTables(kBlock, kTrust),
       prefix + kTrust},
      {"project trust, comments, and another hook entry",
       prefix + withTables(kBlock, projectTables) + "[tui]\n", prefix + projectTables + "[tui]\n"},
      {"missing", prefix, std::nullopt},
      {"edited", prefix + blockWith(kCommandLine + " # mine"), std::nullopt},
      {"doubled", prefix + kBlock + kBlock, std::nullopt},
      {"another executable",
       prefix + blockWith(R"(command = "'/usr/bin/t' 'hooks' 'codex' 'stop'")"), std::nullopt},
      {"begin marker repeated in a comment",
       "# # >>> Lumora Tovelin Stop hook >>>\n" + prefix + kBlock, std::nullopt},
      {"key line that belongs to the hook's table",
       prefix + withTables(kBlock, "trusted = true\n[x]\ny = 1\n"), std::nullopt},
      {"key line after a comment", prefix + withTables(kBlock, "# codex\ntrusted = true\n"),
       std::nullopt},
      {"comment only", prefix + withTables(kBlock, "# note\n"), std::nullopt},
      {"table nested in the hook's entry",
       prefix + withTables(kBlock, "[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"x\"\n"),
       std::nullopt},
      {"trust table and an edited own line",
       prefix + edit(withTables(kBlock, kTrust), "async = true", "async = false"), std::nullopt},
      {"trust table and a second end marker",
       prefix + withTables(kBlock, kTrust) + "# <<< Lumora Tovelin Stop hook <<<\n", std::nullopt},
      {"broken header", prefix + withTables(kBlock, "[hooks.state\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case removes the block for kExe, so a block written for another executable counts as
    // changed.
    Result<std::string> got = removeStop(c.content, stopCommand(kExe));
    if (!c.want) {
      // On an unexpected success the resulting content is printed.
      ASSERT_FALSE(got) << *got;
      // All these refusals share one message, whichever check failed.
      EXPECT_EQ(got.error().Message(),
                "Tovelin Stop hook changed; restore its registration before reinstalling or "
                "uninstalling");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

// Realistic files of users: install and uninstall must give back every byte.
TEST(CodexInstall, RoundTripRestoresTheOriginalBytes) {
  // Configs with comments, CRLF, non-ASCII text, no final newline or no content: the block is only
  // appended and only its own bytes are removed, so each must come back unchanged. With no final
  // newline the block's leading newline ends the user's last line, and removal takes it back with
  // the block.
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {
      {"comments everywhere",
       "# Codex settings, edited by hand\n"
       "model = \"gpt-5-codex\"   # the default model\n"
       "approval_policy = \"on-request\"\n\n"
       "# sandbox\n"
       "[sandbox_workspace_write]\n"
       "network_access = false # offline\n\n"
       "[mcp_servers.docs]\n"
       "command = \"npx\"\n"
       "args = [\"-y\", \"docs-server\"] # pinned\n"
       "# end of file\n"},
      {"CRLF", "# Windows editor\r\nmodel = \"o3\"\r\n\r\n[tui]\r\nnotifications = true\r\n"},
      {"the user's hooks table and Stop entries",
       "[features]\nhooks = true\n\n[hooks]\n# my hooks\n\n"
       "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\n"
       "command = \"notify-send 'Codex finished'\"\n"},
      {"notify with a trailing comment",
       "notify = [\"notify-send\", \"Codex\"] # desktop\nmodel = \"o3\"\n"},
      {"no final newline", "model = \"o3\"\n[tui]\nnotifications = true"},
      {"non-ASCII",
       "# Einstellungen für Zoë ✓\nmodel = \"o3\"\n"
       "[projects.\"/home/zoë/プロジェクト\"]\ntrust_level = \"trusted\" # 🎉\n"},
      {"feature switches that do not disable hooks",
       "[features]\nhooks = \"false\"\ncodex_hooks = true\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string home = dir.path();
    t::WriteFile(home + "/config.toml", c.config, 0644);

    // No state exists and uploadPlans is absent, so the state below records uploadPlans as true.
    ASSERT_EQ(Install(home, kExe, "1d", std::nullopt).Message(), "");
    Files installed = snapshot(home);
    EXPECT_EQ(installed.config, c.config + kBlock);
    EXPECT_EQ(installed.backup, c.config);
    EXPECT_EQ(installed.state, stopState(kExe, "1d", true));
    // The config was written with mode 0644 and comes back 0600 after Install rewrites it.
    EXPECT_EQ(t::Mode(home + "/config.toml"), 0600u);

    ASSERT_EQ(Uninstall(home).Message(), "");
    // Uninstall removes the state file but leaves the backup in place.
    EXPECT_EQ(snapshot(home), (Files{c.config, std::nullopt, c.config}));
  }
}

// With no config.toml the backup is written empty, and the 0755 directory is tightened to 0700.
TEST(CodexInstall, WithoutConfigCreatesItPrivately) {
  TempDir dir;
  std::string home = dir / "codex";
  t::MakeDir(home, 0755);
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(Install(home, kExe, "7d", false).Message(), "");
  EXPECT_EQ(snapshot(home), (Files{kBlock, stopState(kExe, "7d", false), ""}));
  EXPECT_EQ(t::Mode(home), 0700u);
  EXPECT_EQ(t::Mode(home + "/tovelin-hook"), 0700u);
  for (const char* file :
       {"config.toml", "tovelin-hook/state.json", "tovelin-hook/config.original.toml"}) {
    EXPECT_EQ(t::Mode(home + "/" + file), 0600u) << file;
  }
  // Only config.toml and tovelin-hook remain, so no temporary file is left behind.
  EXPECT_EQ(t::ListDir(home), (std::vector<std::string>{"config.toml", "tovelin-hook"}));
}

// The retention, the absolute path and the markers are checked before configLock, so home is never
// created.
TEST(CodexInstall, RefusesBadArgumentsBeforeTouchingAnything) {
  TempDir dir;
  std::string home = dir / "codex";
  struct Case {
    std::string exe, ttl, wantError;
  } cases[] = {
      {kExe, "2d", "retention must be 1h, 1d, 3d, or 7d"},
      {kExe, "", "retention must be 1h, 1d, 3d, or 7d"},
      {"opt/lumora-tovelin", "1d", "Tovelin executable path must be absolute"},
      {"", "1d", "Tovelin executable path must be absolute"},
      // Its block would hold the marker twice and could never be removed again.
      {"/opt/# >>> Lumora Tovelin Stop hook >>>/t", "1d",
       "Tovelin executable path must not contain a Stop hook marker"},
      {"/opt/# <<< Lumora Tovelin Stop hook <<</t", "1d",
       "Tovelin executable path must not contain a Stop hook marker"},
  };
  // Each case passes no uploadPlans; the error message alone tells which check refused it.
  for (const Case& c : cases) {
    EXPECT_EQ(Install(home, c.exe, c.ttl, std::nullopt).Message(), c.wantError);
  }
  EXPECT_FALSE(t::Exists(home));
}

// "chained legacy registration" is refused because std::search finds hooks, codex, notify as a run
// anywhere in notify. The state "notify = [" breaks the file once replaceNotify puts it back, so
// checkHooksEnabled fails to parse it.
TEST(CodexInstall, RefusalsLeaveEveryFileAsItWas) {
  const std::string legacyNotify =
      "notify = [\"" + kExe + "\", \"hooks\", \"codex\", \"notify\"]\n";
  const std::string legacyState =
      encodeState(State{{kExe, "hooks", "codex", "notify"}, {}, "notify = [", "1d", true});
  struct Case {
    const char* name;
    std::optional<std::string> config, state, backup;
    std::string wantError;
  } cases[] = {
      {"inline Stop array in the hooks table",
       "[hooks]\nStop = []\n",
       {},
       {},
       "cannot add Tovelin Stop hook to this TOML layout; use array tables for hooks.Stop"},
      {"inline Stop array by dotted key",
       "hooks.Stop = [] # none yet\n",
       {},
       {},
       "cannot add Tovelin Stop hook to this TOML layout; use array tables for hooks.Stop"},
      {"Stop as a plain table",
       "[hooks.Stop]\n",
       {},
       {},
       "cannot add Tovelin Stop hook to this TOML layout; use array tables for hooks.Stop"},
      {"features.hooks false",
       "[features]\nhooks = false\n",
       {},
       {},
       "Codex lifecycle hooks are disabled; enable features.hooks before installing Tovelin"},
      {"features.codex_hooks false",
       "features.codex_hooks = false\n",
       {},
       {},
       "Codex lifecycle hooks are disabled; enable features.hooks before installing Tovelin"},
      {"features not a table", "features = [\"hooks\"]\n", {}, {}, "invalid Codex configuration"},
      {"invalid TOML",
       "model = \n",
       {},
       {},
       "invalid Codex TOML; fix config.toml before installing Tovelin"},
      {"notify not a list",
       "notify = \"notify-send\"\n",
       {},
       {},
       "Codex notify must be a command array"},
      {"too large",
       std::string(kMaxConfigSize + 1, '\n'),
       {},
       {},
       "Codex configuration exceeds the supported size"},
      {"legacy registration without state",
       legacyNotify,
       {},
       {},
       "existing Tovelin registration has no state; restore its backup before installing"},
      {"chained legacy registration without state",
       "notify = [\"/usr/bin/other\", \"hooks\", \"codex\", \"notify\", \"x\"]\n",
       {},
       {},
       "existing Tovelin registration has no state; restore its backup before installing"},
      {"Stop block without state",
       "model = \"o3\"\n" + kBlock,
       {},
       {},
       "existing Tovelin Stop registration has no matching state; restore its backup before "
       "installing"},
      {"state with retention 2d", "model = \"o3\"\n" + kBlock,
       R"({"command": [")" + kExe + R"(", "hooks", "codex", "stop"], "ttl": "2d"})", "backup",
       "invalid Tovelin hook retention"},
      {"state whose block was removed", "model = \"o3\"\n", stopState(kExe, "1h", true), "backup",
       "Tovelin Stop hook changed; restore its registration before reinstalling or uninstalling"},
      {"state for another executable", "model = \"o3\"\n" + kBlock,
       stopState("/usr/bin/lumora-tovelin", "1h", true), "backup",
       "Tovelin Stop hook changed; restore its registration before reinstalling or uninstalling"},
      {"legacy notify edited", "notify = [\"notify-send\"]\n", legacyState, "backup",
       "Codex notify changed since Tovelin installation; restore its registration before "
       "migrating"},
      {"legacy previous assignment that breaks the file", legacyNotify, legacyState, "backup",
       "invalid Codex configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string home = dir.path();
    if (c.config) t::WriteFile(home + "/config.toml", *c.config, 0644);
    if (c.state) writeState(home, *c.state);
    if (c.backup) t::WriteFile(home + "/tovelin-hook/config.original.toml", *c.backup);
    Files before = snapshot(home);
    // Every refusal happens before the backup, state and config writes, so the snapshot must not
    // change.
    EXPECT_EQ(Install(home, kExe, "1d", true).Message(), c.wantError);
    EXPECT_EQ(snapshot(home), before);
  }
}

// A symlinked config.toml and one owned by another user are refused as the config is read, before
// anything is written.
TEST(CodexInstall, RefusesAConfigThatIsALinkOrAnotherUsersBeforeWriting) {
  for (bool link : {true, false}) {
    TempDir dir;
    std::string home = dir / "codex";
    t::MakeDir(home);
    t::WriteFile(dir / "elsewhere.toml", "model = \"o3\"\n");
    if (link) {
      ASSERT_EQ(symlink("../elsewhere.toml", (home + "/config.toml").c_str()), 0);
    } else {
      t::WriteFile(home + "/config.toml", "model = \"o3\"\n");
      ASSERT_EQ(chown((home + "/config.toml").c_str(), t::OtherUser(), static_cast<gid_t>(-1)), 0);
    }
    Error err = Install(home, kExe, "1d", std::nullopt);
    EXPECT_TRUE(
        platform::errors::Is(err, link ? privatefile::ErrUnexpectedType : privatefile::ErrNotOwner))
        << err.Message();
    EXPECT_EQ(t::ReadFile(home + "/config.toml"), "model = \"o3\"\n");
    EXPECT_EQ(t::ReadFile(dir / "elsewhere.toml"), "model = \"o3\"\n");
    // configLock has already made install.lock, but no backup or state follows the failed read.
    EXPECT_EQ(t::ListDir(home + "/tovelin-hook"), std::vector<std::string>{"install.lock"});
  }
}

TEST(CodexInstall, ReinstallKeepsOneBlockAtTheEndAndTheFirstBackup) {
  TempDir dir;
  std::string home = dir.path();
  const std::string original = "model = \"o3\"\n\n[tui]\nnotifications = true\n";
  t::WriteFile(home + "/config.toml", original);
  ASSERT_EQ(Install(home, kExe, "1d", false).Message(), "");
  // Overwriting the backup shows that a later Install, which finds a state, never writes it again.
  t::WriteFile(home + "/tovelin-hook/config.original.toml", "first backup");

  // uploadPlans is absent, so false is carried over from the first install's state.
  ASSERT_EQ(Install(home, kExe, "3d", std::nullopt).Message(), "");
  EXPECT_EQ(snapshot(home),
            (Files{original + kBlock, stopState(kExe, "3d", false), "first backup"}));

  // Codex trusted the hook meanwhile; the executable has moved since.
  t::WriteFile(home + "/config.toml", original + withTables(kBlock, kTrust));
  const std::string moved = "/usr/local/bin/lumora-tovelin";
  // removeStop uses the old state's command to find the old block; the trust table stays where it
  // was and the new block goes after it.
  ASSERT_EQ(Install(home, moved, "7d", true).Message(), "");
  Result<std::string> movedBlock = stopRegistration(stopCommand(moved));
  ASSERT_TRUE(movedBlock);
  EXPECT_EQ(snapshot(home),
            (Files{original + kTrust + *movedBlock, stopState(moved, "7d", true), "first backup"}));

  ASSERT_EQ(Uninstall(home).Message(), "");
  EXPECT_EQ(snapshot(home), (Files{original + kTrust, std::nullopt, "first backup"}));
}

// The head ends with indentation and the tail starts with a comment, so the test checks that only
// the assignment itself is swapped for the saved previous one, or removed when that is empty.
TEST(CodexInstall, MigratesALegacyRegistrationToTheUsersOwnNotify) {
  const std::string head = "model = \"o3\"\n  ";
  const std::string tail = " # chained by Tovelin\n[tui]\nnotifications = true\n";
  const std::string config =
      head + "notify = [\"" + kExe + "\", \"hooks\", \"codex\", \"notify\"]" + tail;
  struct Case {
    std::string previousAssignment, wantConfig;
  } cases[] = {
      {"notify = [\"notify-send\", \"Codex\"]",
       head + "notify = [\"notify-send\", \"Codex\"]" + tail},
      {"", head + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previousAssignment);
    for (bool install : {true, false}) {
      TempDir dir;
      std::string home = dir.path();
      t::WriteFile(home + "/config.toml", config);
      std::vector<std::string> previous;
      // The previous command is set only when there is a previous assignment, matching how the
      // state describes it.
      if (!c.previousAssignment.empty()) previous = {"notify-send", "Codex"};
      writeState(
          home,
          encodeState(State{
              {kExe, "hooks", "codex", "notify"}, previous, c.previousAssignment, "3d", false}));
      // Install migrates by restoring the user's notify and appending the Stop block; since a
      // state exists no backup is written, and uploadPlans false carries over.
      if (install) {
        ASSERT_EQ(Install(home, kExe, "1d", std::nullopt).Message(), "");
        EXPECT_EQ(snapshot(home),
                  (Files{c.wantConfig + kBlock, stopState(kExe, "1d", false), std::nullopt}));
      } else {
        ASSERT_EQ(Uninstall(home).Message(), "");
        EXPECT_EQ(snapshot(home), (Files{c.wantConfig, std::nullopt, std::nullopt}));
      }
    }
  }
}

// Uninstall checks the registration before writing anything, so a refusal keeps the state file for
// a later attempt.
TEST(CodexUninstall, RefusesAChangedRegistrationAndKeepsTheState) {
  struct Case {
    std::string config, state, wantError;
  } cases[] = {
      {"model = \"o3\"\n", stopState(kExe, "1d", true),
       "Tovelin Stop hook changed; restore its registration before reinstalling or uninstalling"},
      {"notify = [\"notify-send\"]\n",
       encodeState(State{{kExe, "hooks", "codex", "notify"}, {}, "", "1d", true}),
       "Codex notify changed; Tovelin will not overwrite it. Restore the desired command "
       "manually"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string home = dir.path();
    t::WriteFile(home + "/config.toml", c.config);
    writeState(home, c.state);
    Files before = snapshot(home);
    EXPECT_EQ(Uninstall(home).Message(), c.wantError);
    EXPECT_EQ(snapshot(home), before);
  }
}

// Uninstall returns before reading config.toml when no state exists, so a dangling symlink there
// is neither followed nor replaced.
TEST(CodexUninstall, WithoutStateDoesNotEvenReadTheConfig) {
  TempDir dir;
  std::string home = dir / "codex";
  t::MakeDir(home);
  ASSERT_EQ(symlink("/nonexistent/config.toml", (home + "/config.toml").c_str()), 0);
  EXPECT_EQ(Uninstall(home).Message(), "");
  char target[64] = {};
  // One byte of the buffer is kept back so the zero-filled array still ends in a NUL.
  ASSERT_GT(readlink((home + "/config.toml").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/nonexistent/config.toml");
  EXPECT_FALSE(t::Exists(statePath(home)));
}

TEST(CodexInstall, SetupCommandsExcludeEachOtherAcrossProcesses) {
  TempDir dir;
  std::string home = dir.path();
  t::WriteFile(home + "/config.toml", "model = \"o3\"\n");
  { ASSERT_TRUE(configLock(home)); }
  Files before = snapshot(home);

  // The child takes an exclusive flock on the same file, prints "locked" once it holds it, and
  // keeps it while cat waits on its input.
  t::Child holder({"flock", "--exclusive", home + "/tovelin-hook/install.lock", "sh", "-c",
                   "echo locked; exec cat >/dev/null"});
  ASSERT_EQ(holder.ReadLine(), "locked");
  // Both commands fail at once with this message rather than waiting for the lock.
  EXPECT_EQ(Install(home, kExe, "1d", std::nullopt).Message(),
            "another Tovelin hook setup command is active");
  EXPECT_EQ(Uninstall(home).Message(), "another Tovelin hook setup command is active");
  EXPECT_EQ(snapshot(home), before);

  // Closing the input ends cat, which releases the lock, so Install then succeeds.
  holder.CloseInput();
  ASSERT_EQ(holder.Wait(), 0);
  EXPECT_EQ(Install(home, kExe, "1d", std::nullopt).Message(), "");
}

// Writes past the limit fail with EFBIG (SIGXFSZ ignored): a real failure of the atomic
// replace of config.toml after the smaller backup and state went through.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so a write past the limit returns EFBIG rather than ending the test
  // process; the old limit and handler are saved first.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit before the handler, so no write between them can raise an ignored signal
  // with the old limit.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  // A copy would restore the saved limit and handler a second time.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST(CodexInstall, FailedConfigWriteRollsTheStateBack) {
  // The backup and the small state fit under the 1024-byte limit, but this config plus the block
  // does not.
  const std::string config = "# " + std::string(996, 'x') + "\n";  // 1000 bytes
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> state;
    Files want;
  } cases[] = {
      {"first installation: state removed, backup kept", config, std::nullopt,
       Files{config, std::nullopt, config}},
      {"reinstallation: earlier state restored", config + kBlock, stopState(kExe, "1h", false),
       Files{config + kBlock, stopState(kExe, "1h", false), std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string home = dir.path();
    t::WriteFile(home + "/config.toml", c.config);
    if (c.state) writeState(home, *c.state);
    Error err;
    {
      FileSizeLimit limit(1024);
      err = Install(home, kExe, "7d", true);
    }
    // The error must be the SystemError from the failed write, carrying EFBIG.
    const auto* sys = platform::errors::As<platform::SystemError>(err);
    ASSERT_NE(sys, nullptr) << err.Message();
    EXPECT_EQ(sys->code(), EFBIG);
    EXPECT_EQ(snapshot(home), c.want);
    // The failed replace of config.toml leaves no temporary file beside it.
    EXPECT_EQ(t::ListDir(home), (std::vector<std::string>{"config.toml", "tovelin-hook"}));
  }
}

}  // namespace
}  // namespace tovelin::codex
