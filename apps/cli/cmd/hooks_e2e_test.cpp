// The Codex hooks run as processes against the sandbox service, with a throw-away Codex home:
// installation byte for byte, the local simulation and its upload, a Stop event whose plan is
// recovered from a transcript, repeated deliveries of one turn, the legacy notify migration,
// a previous notifier that hangs, and removal.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "cmd/sandbox_e2e.h"
#include "platform/digest.h"

namespace tovelin {
namespace {

using namespace std::chrono_literals;

const char kUserConfig[] =
    "# my Codex settings\r\n"
    "model = \"gpt-5\"  # the default\r\n"
    "\r\n"
    "[projects.\"/srv/caf\xc3\xa9\"]\r\n"
    "trust_level = \"trusted\"\r\n";

// Expected text that install appends after the user's last byte. It holds a leading newline, the
// two marker comments around one async Stop command hook with a 70-second timeout, and the command
// with each of its four arguments in single quotes. The path passed in must be the canonical one,
// because that is what the config is compared against.
std::string block(const std::string& exe) {
  return "\n# >>> Lumora Tovelin Stop hook >>>\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\n"
         "async = true\ncommand = \"'" + exe + "' 'hooks' 'codex' 'stop'\"\ntimeout = 70\n"
         "type = 'command'\n# <<< Lumora Tovelin Stop hook <<<\n";
}

// Returns the permission bits of the entry itself, since lstat does not follow a symlink. The
// 07777 mask keeps the setuid, setgid and sticky bits along with rwx and drops the file-type bits,
// so results compare directly with 0700 or 0600. A failed lstat is reported, and the zeroed struct
// then yields 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class HooksE2E : public SandboxE2E {
 protected:
  // Takes the sandbox environment from the base class and points CODEX_HOME at the throw-away
  // home, so no run reads or writes a real Codex configuration.
  std::map<std::string, std::optional<std::string>> CodexEnv() {
    auto env = Env();
    env["CODEX_HOME"] = codexHome;
    return env;
  }
  // Runs the sandboxed CLI as a separate process with "hooks codex" before the given subcommand.
  // When input is set it becomes standard input, which the stop subcommand reads.
  ProcessResult Hooks(std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), {TOVELIN_SANDBOXED_CLI, "hooks", "codex"});
    return testing::Run(args, {.env = CodexEnv(), .input = input});
  }
  std::string Config() { return testing::ReadFile(codexHome + "/config.toml"); }
  // Lists the documents the sandbox service holds. An unparsable body is reported and replaced by
  // an empty value, so the size checks that follow fail cleanly instead of indexing a missing
  // list.
  platform::json::Value Documents(Sandbox& sandbox) {
    std::string list = sandbox.Get("/_sandbox/documents").body;
    auto parsed = platform::json::Parse(list);
    EXPECT_TRUE(parsed) << list;
    return parsed.value_or(platform::json::Value{});
  }

  // Resolved to a canonical path so that expectations match the absolute executable path written
  // into config.toml and state.json.
  const std::string exe = std::filesystem::canonical(TOVELIN_SANDBOXED_CLI).string();
  // The fixture does not create this directory. The logged-out install check depends on it being
  // absent, and each test creates it when it needs it.
  const std::string codexHome = home / "codex";
};

const char kInstalled[] =
    "Tovelin Stop hook installed. Restart Codex and review/trust the new hook to enable "
    "delivery.\nRun `lumora-tovelin hooks codex test` for a local simulation, or add --upload "
    "for a real test document.\n";
const char kRemoved[] = "Tovelin hook removed. Restart Codex to load the updated configuration.\n";

TEST_F(HooksE2E, InstallSimulateUploadAndUninstallLeaveTheUsersBytes) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  // Logging out after a login leaves a signed-out state, so install must then fail with status 1
  // before it creates the Codex home.
  ASSERT_EQ(Run({"logout"}).status, 0);
  ProcessResult r = Hooks({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: log in to Tovelin before installing the hook\n");
  EXPECT_FALSE(std::filesystem::exists(codexHome));

  DeviceLogin(sandbox, "file");
  std::filesystem::create_directories(codexHome);
  // Written with mode 0644, so the mode check below shows that install tightens the file to 0600
  // while keeping its bytes.
  testing::WriteFile(codexHome + "/config.toml", kUserConfig, 0644);
  r = Hooks({"install", "--ttl", "1d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kInstalled);
  // The user's bytes, including CRLF endings and comments, stay untouched and the block follows
  // them. A verbatim copy of the pre-install file is also kept under tovelin-hook.
  EXPECT_EQ(Config(), std::string(kUserConfig) + block(exe));
  EXPECT_EQ(testing::ReadFile(codexHome + "/tovelin-hook/config.original.toml"), kUserConfig);
  // The state is pretty-printed JSON with no trailing newline. The ttl is the flag's value as
  // given, and plan upload is on when no flag sets it.
  EXPECT_EQ(testing::ReadFile(codexHome + "/tovelin-hook/state.json"),
            "{\n  \"command\": [\n    \"" + exe +
                "\",\n    \"hooks\",\n    \"codex\",\n    \"stop\"\n  ],\n  \"ttl\": \"1d\",\n"
                "  \"uploadPlans\": true\n}");
  EXPECT_EQ(modeOf(codexHome), 0700u);
  EXPECT_EQ(modeOf(codexHome + "/config.toml"), 0600u);

  r = Hooks({"test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Local simulation passed. No upload or previous notifier was invoked.\n");
  // The local simulation must not reach the service, so the service still holds zero documents.
  EXPECT_EQ(Documents(sandbox).items.size(), 0u);

  r = Hooks({"test", "--upload"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // The upload prints one line with the document URL. The captured group is fetched back to check
  // the simulated Markdown, which includes the test plan because uploadPlans is on.
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("Test document: (http[^\n]+)\n"))) << r.out;
  EXPECT_EQ(sandbox.Get(m[1].str()).body,
            "# Codex Tovelin hook test\n\nMarkdown **forwarding** works.\n"
            "\n## Test plan\n\n- Read this reply in Tovelin.\n");
  platform::json::Value docs = Documents(sandbox);
  ASSERT_EQ(docs.items.size(), 1u);
  EXPECT_EQ(docs.items[0].Find("title")->text, "Codex");
  // The installed ttl of 1d becomes 24 × 3600 = 86400 seconds.
  EXPECT_EQ(docs.items[0].Find("ttlSeconds")->integer, 86400);

  r = Hooks({"uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kRemoved);
  // Uninstall restores the exact original bytes and removes the state. A second uninstall, with
  // nothing installed, still exits 0 and prints the same line.
  EXPECT_EQ(Config(), kUserConfig);
  EXPECT_FALSE(std::filesystem::exists(codexHome + "/tovelin-hook/state.json"));
  r = Hooks({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kRemoved);
}

TEST_F(HooksE2E, AStopEventDeliversTheRecoveredPlanOnceForItsTurn) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  ASSERT_EQ(Hooks({"install"}).status, 0);

  // A JSON Lines rollout containing session metadata, a turn context in plan mode, the user prompt
  // and an assistant final answer. The answer's proposed_plan block is split across two
  // output_text parts, so recovery must join the parts before it can find both tags.
  const std::string transcript = home / "rollout.jsonl";
  testing::WriteFile(
      transcript,
      R"({"type":"session_meta","payload":{"id":"s-1","cwd":"/work/site"}})" "\n"
      R"({"type":"turn_context","payload":{"turn_id":"t-1","collaboration_mode":{"mode":"plan"}}})" "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"plan it"}]}})" "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"Here is the plan.\n<proposed_plan>\n# Plan\n"},{"type":"output_text","text":"- step one\n</proposed_plan>\nDone."}]}})" "\n");
  // The event's last_assistant_message lacks the plan, so only the transcript can supply it. The
  // cwd has a trailing slash, yet the title below still uses "site", its last component.
  platform::json::Writer event;
  event.BeginObject().Member("hook_event_name", "Stop").Member("session_id", "s-1");
  event.Member("turn_id", "t-1").Member("cwd", "/work/site/").Member("transcript_path", transcript);
  event.Member("last_assistant_message", "Here is the plan.\nDone.").Member("model", "x");
  event.EndObject();

  std::string url;
  // Delivers the same session and turn twice. Stop keeps standard output for its {} answer and
  // reports the saved link on standard error.
  for (int delivery = 0; delivery < 2; ++delivery) {
    ProcessResult r = Hooks({"stop"}, event.str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{}\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, std::regex("Saved Codex reply: (http[^\n]+)\n")))
        << r.err;
    if (delivery == 1) {
      EXPECT_EQ(m[1].str(), url);  // the same document, not a second one
    }
    url = m[1].str();
  }
  // The recovered plan has its tags and part boundary removed and sits between the reply's two
  // lines.
  EXPECT_EQ(sandbox.Get(url).body, "Here is the plan.\n# Plan\n- step one\nDone.");
  platform::json::Value docs = Documents(sandbox);
  ASSERT_EQ(docs.items.size(), 1u);
  EXPECT_EQ(docs.items[0].Find("title")->text, "Codex \xc2\xb7 site");
  // The key is the session id and turn id joined by a newline, hashed with SHA-256 and
  // hex-encoded, so a retry of the same turn maps to the same document.
  EXPECT_EQ(docs.items[0].Find("idempotencyKey")->text,
            "codex-" + platform::Sha256Hex("s-1\nt-1"));
  // Install ran without --ttl, so the retention is 3d: 3 × 86400 = 259200 seconds.
  EXPECT_EQ(docs.items[0].Find("ttlSeconds")->integer, 259200);

  // A transcript that cannot be used only warns; Codex's reply is delivered as it came.
  platform::json::Writer broken;
  broken.BeginObject().Member("hook_event_name", "Stop").Member("session_id", "s-1");
  // A relative transcript path is refused for recovery. Turn t-2 differs from t-1, so this
  // delivery is a separate document.
  broken.Member("turn_id", "t-2").Member("transcript_path", "rollout.jsonl");
  broken.Member("last_assistant_message", "Plain reply.").EndObject();
  ProcessResult r = Hooks({"stop"}, broken.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_TRUE(r.err.starts_with("Codex plan recovery unavailable: transcript is not an "
                                "accessible regular file; using supplied reply.\n"
                                "Saved Codex reply: "))
      << r.err;

  // Empty input is not valid JSON, so the exit code is 1, yet the {} answer is still printed on
  // standard output.
  r = Hooks({"stop"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "Error: invalid Codex Stop hook JSON\n");
}

// A notify-era installation: the client stood in Codex's notify with the user's notifier
// chained before it.
class LegacyE2E : public HooksE2E {
 protected:
  // Builds the older notify installation by hand. The config has an indented notify line with a
  // trailing comment that runs the CLI's notify command. The state records the user's previous
  // notifier, the exact assignment it replaced and a 7d retention. Both directories are set to
  // 0700.
  void WriteLegacy(const std::string& notifier) {
    std::filesystem::create_directories(codexHome + "/tovelin-hook");
    std::filesystem::permissions(codexHome, std::filesystem::perms::owner_all);
    std::filesystem::permissions(codexHome + "/tovelin-hook", std::filesystem::perms::owner_all);
    testing::WriteFile(codexHome + "/config.toml",
                       "model = \"gpt-5\"\n  notify = [\"" + exe +
                           "\", \"hooks\", \"codex\", \"notify\"] # keep me\n[tui]\n");
    platform::json::Writer state(true);
    state.BeginObject().Key("command").BeginArray().String(exe).String("hooks").String("codex");
    state.String("notify").EndArray().Key("previous").BeginArray().String(notifier).EndArray();
    state.Member("previousAssignment", "notify = [\"" + notifier + "\"]");
    state.Member("ttl", "7d").Key("uploadPlans").Bool(true).EndObject();
    testing::WriteFile(codexHome + "/tovelin-hook/state.json", state.str());
  }
};

TEST_F(LegacyE2E, InstallMigratesBackToTheUsersNotifyAndUninstallRemovesTheBlock) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  WriteLegacy("/usr/bin/notify-send");
  // The previous assignment is put back where the CLI's notify stood, keeping the line's
  // indentation and its trailing comment.
  const std::string restored =
      "model = \"gpt-5\"\n  notify = [\"/usr/bin/notify-send\"] # keep me\n[tui]\n";

  ProcessResult r = Hooks({"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Install rewrites notify back and appends the Stop block. No original copy is saved for a
  // migrated config, so the uninstall below returns to the restored text rather than to the legacy
  // one.
  EXPECT_EQ(Config(), restored + block(exe));
  EXPECT_FALSE(std::filesystem::exists(codexHome + "/tovelin-hook/config.original.toml"));
  // The migrated installation keeps its retention.
  EXPECT_NE(testing::ReadFile(codexHome + "/tovelin-hook/state.json").find("\"ttl\": \"3d\""),
            std::string::npos);

  // A notify still configured elsewhere does nothing once the Stop hook delivers.
  r = Hooks({"notify", "not json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Exits 0 with no output even for an argument that is not JSON, because the state now names the
  // stop command.
  EXPECT_EQ(r.out, "");

  ASSERT_EQ(Hooks({"uninstall"}).status, 0);
  // Uninstall removes only the appended block and leaves the restored notify line.
  EXPECT_EQ(Config(), restored);
}

TEST_F(LegacyE2E, AHangingPreviousNotifierIsCutOffAndTheReplyStillDelivered) {
  Sandbox sandbox({"--approve", "auto"});
  DeviceLogin(sandbox, "file");
  const std::string marker = home / "notifier-ran";
  // A notifier script that writes its first argument to a marker file and then sleeps for a
  // minute, well past the time the CLI waits for it.
  testing::WriteFile(bin / "slow-notifier", "#!/bin/sh\necho \"$1\" > '" + marker + "'\nexec sleep 60\n",
                     0700);
  WriteLegacy("slow-notifier");

  // The cwd ends in "/.", yet the title below still takes "app" as its last component.
  const std::string notification =
      R"({"type":"agent-turn-complete","thread-id":"th","turn-id":"tu","cwd":"/srv/app/.",)"
      R"("last-assistant-message":"All done."})";
  auto started = std::chrono::steady_clock::now();
  ProcessResult r = Hooks({"notify", notification});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.err;
  // The cut-off notifier is reported on standard error and the exit code stays 0. Unlike the stop
  // path, the saved link goes to standard output.
  EXPECT_EQ(r.err, "previous Codex notifier failed; Tovelin delivery is still attempted\n");
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Saved Codex reply: http[^\n]+\n"))) << r.out;
  EXPECT_GE(took, 14s);  // the notifier had its 15 seconds
  // The notifier received the raw notification JSON as its single argument.
  EXPECT_EQ(testing::ReadFile(marker), notification + "\n");
  platform::json::Value docs = Documents(sandbox);
  ASSERT_EQ(docs.items.size(), 1u);
  EXPECT_EQ(docs.items[0].Find("title")->text, "Codex \xc2\xb7 app");
  // The 7d from the legacy state gives 7 × 86400 = 604800 seconds.
  EXPECT_EQ(docs.items[0].Find("ttlSeconds")->integer, 604800);
  // The key is built the same way as for Stop, with thread-id and turn-id in place of session and
  // turn.
  EXPECT_EQ(docs.items[0].Find("idempotencyKey")->text, "codex-" + platform::Sha256Hex("th\ntu"));
}

}  // namespace
}  // namespace tovelin
