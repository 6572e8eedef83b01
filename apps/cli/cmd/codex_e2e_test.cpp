// The Stop hook under the real Codex CLI, fully offline: Codex's app server (the engine of its
// interactive client) runs turns against a scripted model on 127.0.0.1 and starts the
// installed sandboxed program as its Stop hook, which delivers to the sandbox service.
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/sandbox_e2e.h"
#include "platform/digest.h"
#include "testing/codex_app_server.h"
#include "testing/codex_model_server.h"

namespace tovelin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBegin = "# >>> Lumora Tovelin Stop hook >>>";
const std::string kEnd = "# <<< Lumora Tovelin Stop hook <<<";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CodexE2E : public SandboxE2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::Exists(TOVELIN_CODEX_CLI))
        << "the Codex CLI is missing at " TOVELIN_CODEX_CLI "; scripts/install-deps.sh installs it";
    if (std::getenv("TOVELIN_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs the test D-Bus session (scripts/with-test-session.sh)";
    }
    testing::MakeDir(codexHome);
    testing::MakeDir(work);
  }

  // Codex and the program agree on the Codex home; Codex hands its environment, the keyring's
  // session bus included, down to the hook.
  std::map<std::string, std::optional<std::string>> CodexEnv() {
    auto env = Env();
    env["CODEX_HOME"] = codexHome;
    env["TOVELIN_E2E_MODEL_KEY"] = "scripted";
    return env;
  }
  ProcessResult Client(std::vector<std::string> args) {
    args.insert(args.begin(), TOVELIN_SANDBOXED_CLI);
    return testing::Run(args, {.env = CodexEnv()});
  }

  // The user's own settings before any hook: the scripted model as a custom provider.
  std::string UserConfig(const testing::CodexModelServer& model) {
    return "model = \"scripted\"\n"
           "model_provider = \"scripted\"\n"
           "\n"
           "[model_providers.scripted]\n"
           "name = \"Scripted model\"\n"
           "base_url = \"" + model.BaseURL() + "\"\n"
           "env_key = \"TOVELIN_E2E_MODEL_KEY\"\n"
           "wire_api = \"responses\"\n";
  }

  // Signed in, Codex configured for the scripted model, and the hook installed.
  void Prepare(Sandbox& sandbox, const testing::CodexModelServer& model) {
    DeviceLogin(sandbox, "os");
    testing::WriteFile(codexHome + "/config.toml", UserConfig(model));
    ProcessResult install = Client({"hooks", "codex", "install"});
    ASSERT_EQ(install.status, 0) << install.err;
  }

  std::unique_ptr<testing::CodexAppServer> StartCodex() {
    return std::make_unique<testing::CodexAppServer>(TOVELIN_CODEX_CLI, CodexEnv(),
                                                     home / "codex.stderr");
  }

  std::string HookCommand() { return "'" + cli + "' 'hooks' 'codex' 'stop'"; }
  static std::string TrustOf(const json& hook) {
    return hook.is_object() ? hook.value("trustStatus", "") : "(not listed)";
  }

  // Our hook as Codex lists it for the working directory; null when it is not listed.
  json ListedHook(testing::CodexAppServer& codex) {
    json listed = codex.Call("hooks/list", {{"cwds", {work}}});
    if (!listed.is_object() || listed["data"].size() != 1) {
      ADD_FAILURE() << "hooks/list: " << listed.dump();
      return nullptr;
    }
    EXPECT_EQ(listed["data"][0]["errors"], json::array()) << listed.dump();
    for (const json& hook : listed["data"][0]["hooks"]) {
      if (hook.value("command", "") == HookCommand()) return hook;
    }
    return nullptr;
  }

  // What a user does on the first interactive start: trusts the project and reviews the new
  // hook. Codex runs no hook it was not told to trust.
  void Trust(testing::CodexAppServer& codex) {
    json hook = ListedHook(codex);
    ASSERT_TRUE(hook.is_object()) << "Codex does not list the installed hook";
    EXPECT_EQ(hook["eventName"], "stop");
    EXPECT_EQ(hook["async"], true);
    EXPECT_EQ(hook["trustStatus"], "untrusted");
    codex.Call("config/batchWrite",
               {{"edits",
                 {{{"keyPath", "projects"},
                   {"mergeStrategy", "upsert"},
                   {"value", {{work, {{"trust_level", "trusted"}}}}}}}}});
    codex.Call("config/batchWrite",
               {{"edits",
                 {{{"keyPath", "hooks.state"},
                   {"mergeStrategy", "upsert"},
                   {"value", {{hook["key"], {{"trusted_hash", hook["currentHash"]}}}}}}}},
                {"reloadUserConfig", true}});
    EXPECT_EQ(TrustOf(ListedHook(codex)), "trusted");
  }

  struct Turn {
    std::string sessionID, turnID, cwd, transcript, reply;
  };

  // One turn in a new thread of the working directory, to its completion.
  Turn RunTurn(testing::CodexAppServer& codex, const std::string& prompt, bool plan) {
    json thread = codex.Call("thread/start", {{"cwd", work}});
    Turn turn{thread["thread"].value("sessionId", ""), "", work,
              thread["thread"].value("path", ""), ""};
    json params = {{"threadId", thread["thread"].value("id", "")},
                   {"input", {{{"type", "text"}, {"text", prompt}}}}};
    if (plan) {
      params["collaborationMode"] = {{"mode", "plan"}, {"settings", {{"model", "scripted"}}}};
    }
    json started = codex.Call("turn/start", params);
    turn.turnID = started["turn"].value("id", "");
    std::optional<json> completed = codex.Await("turn/completed");
    EXPECT_TRUE(completed && (*completed)["turn"]["id"] == turn.turnID &&
                (*completed)["turn"]["status"] == "completed")
        << (completed ? completed->dump() : "");
    if (completed) {
      for (const json& item : (*completed)["turn"]["items"]) {
        if (item.value("type", "") == "agentMessage") turn.reply = item.value("text", "");
      }
    }
    EXPECT_FALSE(turn.sessionID.empty() || turn.turnID.empty());
    return turn;
  }

  json Documents(Sandbox& sandbox) {
    json listed = json::parse(sandbox.Get("/_sandbox/documents").body, nullptr, false);
    EXPECT_TRUE(listed.is_array());
    return listed.is_array() ? listed : json::array();
  }

  // Codex starts the hook detached from the turn and reports nothing about it, so the test
  // watches the process below the server: finished once it was seen and is gone, or once the
  // document is there and no hook runs any more.
  void WaitForHook(testing::CodexAppServer& codex, Sandbox& sandbox) {
    const std::vector<std::string> argv = {cli, "hooks", "codex", "stop"};
    bool seen = false;
    for (auto deadline = std::chrono::steady_clock::now() + testing::kCodexGuard;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (codex.Runs(argv)) {
        seen = true;
      } else if (seen || !Documents(sandbox).empty()) {
        return;
      }
    }
    ADD_FAILURE() << "the Stop hook never ran to its end";
  }

  // The single document in the sandbox and its content.
  std::pair<json, std::string> OnlyDocument(Sandbox& sandbox, const Turn& turn) {
    json documents = Documents(sandbox);
    if (documents.empty()) {
      ADD_FAILURE() << "no document; the hook run again by hand, since Codex drops an async "
                       "hook's output:\n"
                    << HookByHand(turn);
      return {json::object(), ""};
    }
    if (documents.size() != 1) {
      ADD_FAILURE() << "want one document, have " << documents.dump();
      return {json::object(), ""};
    }
    return {documents[0], sandbox.Get("/d/" + documents[0].value("id", "")).body};
  }

  // The Stop event as Codex writes it for this turn, fed to the program directly.
  std::string HookByHand(const Turn& turn) {
    json event = {{"session_id", turn.sessionID},
                  {"turn_id", turn.turnID},
                  {"transcript_path", turn.transcript},
                  {"cwd", turn.cwd},
                  {"hook_event_name", "Stop"},
                  {"model", "scripted"},
                  {"permission_mode", "default"},
                  {"stop_hook_active", false},
                  {"last_assistant_message", turn.reply}};
    ProcessResult r = testing::Run({cli, "hooks", "codex", "stop"},
                                   {.env = CodexEnv(), .input = event.dump()});
    return "exit " + std::to_string(r.status) + "\n" + r.out + r.err;
  }

  static std::string KeyOf(const Turn& turn) {
    return "codex-" + platform::Sha256Hex(turn.sessionID + "\n" + turn.turnID);
  }

  std::string codexHome = home / "codex";
  std::string work = home / "site";
  std::string cli = std::filesystem::canonical(TOVELIN_SANDBOXED_CLI).string();
};

TEST_F(CodexE2E, ATurnsReplyArrivesOnceUnderTheTurnsKey) {
  const std::string reply = "Done: the parser is **tidy** now.\n\n- one\n- two\n";
  testing::CodexModelServer model({reply});
  Sandbox sandbox({});
  ASSERT_NO_FATAL_FAILURE(Prepare(sandbox, model));
  auto codex = StartCodex();
  ASSERT_NO_FATAL_FAILURE(Trust(*codex));

  Turn turn = RunTurn(*codex, "Tidy the parser.", false);
  WaitForHook(*codex, sandbox);

  auto [document, content] = OnlyDocument(sandbox, turn);
  EXPECT_EQ(content, reply);
  EXPECT_EQ(document["idempotencyKey"], KeyOf(turn));
  EXPECT_EQ(document["title"], "Codex \xc2\xb7 site");
  EXPECT_EQ(document["ttlSeconds"], 3 * 24 * 3600);
  EXPECT_EQ(model.ModelRequests().size(), 1u);
}

TEST_F(CodexE2E, APlanTurnDeliversTheProposedPlanFromTheTranscript) {
  // Codex cuts the plan block out of the message it hands the hook; only the session
  // transcript still has it.
  const std::string answer =
      "Here is the plan.\n"
      "<proposed_plan>\n"
      "# Tidy the parser\n"
      "\n"
      "1. Split the lexer.\n"
      "2. Add tests.\n"
      "</proposed_plan>\n"
      "Say the word and I start.\n";
  testing::CodexModelServer model({answer});
  Sandbox sandbox({});
  ASSERT_NO_FATAL_FAILURE(Prepare(sandbox, model));
  auto codex = StartCodex();
  ASSERT_NO_FATAL_FAILURE(Trust(*codex));

  Turn turn = RunTurn(*codex, "Plan the parser cleanup.", true);
  EXPECT_EQ(turn.reply, "Here is the plan.\nSay the word and I start.\n");
  WaitForHook(*codex, sandbox);

  auto [document, content] = OnlyDocument(sandbox, turn);
  EXPECT_EQ(content,
            "Here is the plan.\n"
            "# Tidy the parser\n"
            "\n"
            "1. Split the lexer.\n"
            "2. Add tests.\n"
            "Say the word and I start.\n");
  EXPECT_EQ(document["idempotencyKey"], KeyOf(turn));
}

TEST_F(CodexE2E, UninstallAndReinstallAfterCodexWroteItsTrustIntoTheBlock) {
  testing::CodexModelServer model({"unused"});
  Sandbox sandbox({});
  ASSERT_NO_FATAL_FAILURE(Prepare(sandbox, model));
  {
    auto codex = StartCodex();
    ASSERT_NO_FATAL_FAILURE(Trust(*codex));
  }
  const std::string config = codexHome + "/config.toml";
  // Codex's writer puts new tables before the file's last line, our end marker.
  std::string trusted = testing::ReadFile(config);
  const std::string lastKey = "type = 'command'\n";
  size_t keysEnd = trusted.find(lastKey);
  ASSERT_NE(keysEnd, std::string::npos) << trusted;
  ASSERT_TRUE(trusted.ends_with(kEnd + "\n")) << trusted;
  keysEnd += lastKey.size();
  const std::string codexTables =
      trusted.substr(keysEnd, trusted.size() - keysEnd - kEnd.size() - 1);
  EXPECT_NE(codexTables.find("[hooks.state"), std::string::npos) << trusted;
  EXPECT_NE(codexTables.find("[projects."), std::string::npos) << trusted;

  ProcessResult uninstall = Client({"hooks", "codex", "uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  std::string removed = testing::ReadFile(config);
  EXPECT_EQ(removed.find(cli), std::string::npos) << removed;
  EXPECT_EQ(removed.find("Lumora Tovelin"), std::string::npos) << removed;
  // Only the client's lines go; the user's settings and Codex's tables stay as they were.
  EXPECT_EQ(removed, UserConfig(model) + codexTables);

  ProcessResult install = Client({"hooks", "codex", "install"});
  EXPECT_EQ(install.status, 0) << install.err;
  std::string again = testing::ReadFile(config);
  EXPECT_EQ(Count(again, kBegin), 1u) << again;
  EXPECT_TRUE(again.ends_with(kEnd + "\n")) << again;
  // The same hook at the same place: Codex still trusts it, no second review.
  auto codex = StartCodex();
  EXPECT_EQ(TrustOf(ListedHook(*codex)), "trusted") << again;
}

}  // namespace
}  // namespace tovelin
