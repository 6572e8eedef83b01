// The program ended with SIGKILL after each step of its private-file writes in turn (one run
// per step, until a run completes), while `config set`, `login`, a `send` that refreshes a due
// token, `logout` and the Codex hook installer save their files: every file is then the old or
// the new version and owner-only, the tokens are never gone when either version had some, and
// the temporary file that a killed write leaves stops neither the next command nor its writes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "client/credential_files.h"
#include "cmd/sandbox_e2e.h"
#include "privatefile/privatefile.h"

namespace tovelin {
namespace {

using testing::ProcessResult;

const char kCodexConfig[] =
    "model = \"gpt-5\"  # mine\n\n[projects.\"/srv/site\"]\ntrust_level = \"trusted\"\n";
const char kBeginMarker[] = "# >>> Lumora Tovelin Stop hook >>>";
const char kStopChanged[] =
    "Error: Tovelin Stop hook changed; restore its registration before reinstalling or "
    "uninstalling\n";

using Command = std::vector<std::string>;

const Command kLoginFile = {"login", "--open", "--credential-store", "file"};
const Command kLoginSystemdCreds = {"login", "--open", "--credential-store", "systemd-creds"};
const Command kInstall = {"hooks", "codex", "install", "--ttl", "1d"};

// A command and the commands that make its starting point. Each run starts from a copy of
// one starting point, except where the command needs a session that no earlier run used.
struct Case {
  const char* name;
  std::vector<Command> setup;
  Command command;
  std::string store;  // the store of the tokens that it renews, if it renews any
  bool freshSession = false;
};

const Case kCases[] = {
    {"ConfigSetSignedOut",
     {kLoginFile, {"logout"}},
     {"config", "set", "--base-url", "http://127.0.0.1:9"}},
    {"ConfigSetSignedIn", {kLoginFile}, {"config", "set", "--client-id", "lumora-tovelin-cli"}},
    {"FirstLogin", {}, kLoginFile, "file"},
    {"LoginAgainFile", {kLoginFile}, kLoginFile, "file"},
    {"LoginAgainSystemdCreds", {kLoginSystemdCreds}, kLoginSystemdCreds, "systemd-creds"},
    // The refresh rotates the refresh token: a copy would hold a dead one.
    {"RefreshOnSendFile", {kLoginFile}, {"send", "--stdin"}, "file", true},
    {"RefreshOnSendSystemdCreds", {kLoginSystemdCreds}, {"send", "--stdin"}, "systemd-creds", true},
    {"Logout", {kLoginFile}, {"logout"}},
    {"HooksInstall", {kLoginFile}, kInstall},
    {"HooksUninstall", {kLoginFile, kInstall}, {"hooks", "codex", "uninstall"}},
};

// Names the case, not its bytes, in test listings.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Entry {
  bool dir = false;
  unsigned mode = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};
// Every entry under a directory, by relative path.
using Tree = std::map<std::string, Entry>;

Tree Snapshot(const std::string& root) {
  Tree tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    Entry entry{S_ISDIR(st.st_mode), st.st_mode & 07777u, ""};
    if (S_ISREG(st.st_mode)) entry.content = testing::ReadFile(e.path());
    tree[e.path().lexically_relative(root).string()] = entry;
  }
  return tree;
}

// What a killed write may leave besides the old and the new files: its temporary file, and
// the storage probe's entry of a login or hook installation killed before it removed it.
bool Leftover(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.starts_with(privatefile::kTempPrefix) || name.starts_with("probe-");
}

std::set<std::string> Leftovers(const Tree& tree) {
  std::set<std::string> out;
  for (const auto& [path, entry] : tree) {
    if (Leftover(path)) out.insert(path);
  }
  return out;
}

const Entry* Find(const Tree& tree, const std::string& path) {
  auto it = tree.find(path);
  return it == tree.end() ? nullptr : &it->second;
}

bool Same(const Entry* a, const Entry* b) { return a == nullptr ? b == nullptr : b && *a == *b; }

class KillSafetyE2E : public ::testing::TestWithParam<Case> {
 protected:
  // One run's world: the configuration directory and the Codex home.
  struct World {
    testing::TempDir dir;
    std::string root() const { return dir / "state"; }
  };

  KillSafetyE2E() {
    testing::WriteFile(bin / "xdg-open", "#!/bin/sh\nexec curl -s -o /dev/null -L \"$1\"\n", 0700);
    std::filesystem::create_symlink(TOVELIN_FAKE_SYSTEMD_CREDS, bin / "systemd-creds");
  }

  ProcessResult Program(const World& w, Command args, int killAt = 0) {
    args.insert(args.begin(), TOVELIN_KILLABLE_CLI);
    testing::ProcessOptions options{.env = {{"HOME", w.root()},
                                            {"XDG_CONFIG_HOME", w.root() + "/config"},
                                            {"CODEX_HOME", w.root() + "/codex"},
                                            {"PATH", bin.path() + ":/usr/local/bin:/usr/bin:/bin"},
                                            {"TOVELIN_KILL_AT_WRITE_STEP", std::to_string(killAt)}},
                                    .input = "sent while being killed\n"};
    return testing::Run(args, options);
  }

  // The starting point of the case, made by the program itself.
  std::unique_ptr<World> Prepare(const Case& c) {
    auto w = std::make_unique<World>();
    testing::MakeDir(w->root());
    testing::MakeDir(w->root() + "/codex");
    testing::WriteFile(w->root() + "/codex/config.toml", kCodexConfig);
    for (const Command& setup : c.setup) {
      ProcessResult r = Program(*w, setup);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return w;
  }

  std::unique_ptr<World> Copy(const World& from) {
    auto w = std::make_unique<World>();
    std::filesystem::copy(from.root(), w->root(), std::filesystem::copy_options::recursive);
    return w;
  }

  // The session's credential file, relative to the world's root.
  std::string TokenPath(const std::string& store) {
    client::Config cfg{store, kOrigin, client::DefaultClientID};
    return "config/lumora-tovelin/credentials/" + store + "/" + client::credentialAccount(cfg) +
           (store == "file" ? ".json" : ".cred");
  }

  // The tokens in the world's credential file, read as the program reads them.
  client::Config Tokens(const World& w, const std::string& store) {
    testing::EnvVar path("PATH", bin.path() + ":/usr/bin:/bin");
    std::string file = w.root() + "/" + TokenPath(store);
    client::fileCredentialStore files(std::filesystem::path(file).parent_path().string(), store);
    auto value = files.Get(std::filesystem::path(file).stem().string());
    EXPECT_TRUE(value) << value.error().Message();
    client::Config cfg;
    const platform::json::Field fields[] = {{"accessToken", &cfg.AccessToken},
                                            {"refreshToken", &cfg.RefreshToken},
                                            {"expiresAt", &cfg.ExpiresAt},
                                            {"scope", &cfg.Scope}};
    EXPECT_FALSE(platform::json::DecodeObject(value.value_or(""), fields)) << value.value_or("");
    return cfg;
  }

  // Tokens that the server issued in place of `old`: all of them, none of the old ones.
  void ExpectRenewed(Sandbox& sandbox, const client::Config& now, const client::Config& old) {
    EXPECT_FALSE(now.AccessToken.empty());
    EXPECT_NE(now.AccessToken, old.AccessToken);
    EXPECT_NE(now.RefreshToken, old.RefreshToken);
    EXPECT_FALSE(now.ExpiresAt.empty());
    EXPECT_EQ(now.Scope, "offline_access tovelin.upload");
    EXPECT_TRUE(sandbox.Active(now.RefreshToken)) << "the saved refresh token must be usable";
  }

  testing::TempDir bin;
};

TEST_P(KillSafetyE2E, EveryFileIsTheOldOrTheNewVersionWhereverTheProgramIsKilled) {
  const Case& c = GetParam();
  // Access tokens live five seconds, so every stored one is due for a refresh.
  Sandbox sandbox({"--approve", "auto", "--access-ttl", "5"});
  const bool renews = !c.store.empty();
  const std::string tokenPath = renews ? TokenPath(c.store) : "";

  const std::unique_ptr<World> start = Prepare(c);
  auto prepare = [&] { return c.freshSession ? Prepare(c) : Copy(*start); };
  std::unique_ptr<World> completed = prepare();
  ProcessResult r = Program(*completed, c.command);
  ASSERT_EQ(r.status, 0) << r.err;
  const Tree reference = Snapshot(completed->root());

  // Everything but what the kill may leave and the tokens that only the server knows.
  auto expectReference = [&](const Tree& tree) {
    for (const auto& [path, entry] : reference) {
      if (renews && path == tokenPath) continue;
      EXPECT_TRUE(Same(Find(tree, path), &entry)) << path << " differs from the completed run";
    }
    for (const auto& [path, entry] : tree) {
      EXPECT_TRUE(reference.contains(path) || Leftover(path)) << path << " is extra";
    }
  };

  bool leftTemporary = false;
  for (int step = 1;; ++step) {
    ASSERT_LT(step, 100) << "the command never completed";
    std::unique_ptr<World> w = prepare();
    const Tree before = Snapshot(w->root());
    const client::Config oldTokens =
        before.contains(tokenPath) ? Tokens(*w, c.store) : client::Config{};

    r = Program(*w, c.command, step);
    if (r.status != 128 + SIGKILL) {
      // Past the last step: the run completed like the reference one.
      ASSERT_GT(step, 1) << "no kill point was reached: " << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      expectReference(Snapshot(w->root()));
      break;
    }
    SCOPED_TRACE(r.err);  // the step it was killed after
    const Tree killed = Snapshot(w->root());
    std::set<std::string> paths;
    for (const Tree* t : {&before, &reference, &killed}) {
      for (const auto& [path, entry] : *t) paths.insert(path);
    }
    for (const std::string& path : paths) {
      const Entry* now = Find(killed, path);
      if (now != nullptr) {
        EXPECT_EQ(now->mode, now->dir ? 0700u : 0600u) << path << " is not owner-only";
      }
      if (renews && path == tokenPath) continue;
      if (Leftover(path) && !before.contains(path) && !reference.contains(path)) {
        leftTemporary |= !std::filesystem::path(path).filename().string().starts_with("probe-");
        continue;
      }
      EXPECT_TRUE(Same(now, Find(before, path)) || Same(now, Find(reference, path)))
          << path << " is neither the old nor the new version:\n"
          << (now ? now->content : "(missing)");
    }
    bool oldTokensKept = false;
    if (renews) {
      const Entry* now = Find(killed, tokenPath);
      if (before.contains(tokenPath)) {
        ASSERT_TRUE(now) << "the tokens are gone";
      }
      oldTokensKept = Same(now, Find(before, tokenPath));
      if (!oldTokensKept) ExpectRenewed(sandbox, Tokens(*w, c.store), oldTokens);
    }
    for (const auto& [path, entry] : killed) {
      if (path.starts_with("config/lumora-tovelin/credentials/") && !entry.dir && !Leftover(path)) {
        EXPECT_TRUE(killed.contains("config/lumora-tovelin/config.json"))
            << path << " holds tokens that no settings file points to";
      }
    }

    // The next command, the same one again.
    ProcessResult again = Program(*w, c.command);
    const Tree after = Snapshot(w->root());
    const Entry* state = Find(killed, "codex/tovelin-hook/state.json");
    const Entry* config = Find(killed, "codex/config.toml");
    if (state && config && config->content.find(kBeginMarker) == std::string::npos) {
      // Killed between the hook state and config.toml: the installer asks for a hand repair.
      EXPECT_EQ(again.err, kStopChanged);
      EXPECT_TRUE(Same(Find(after, "codex/config.toml"), config));
    } else if (c.command[0] == "send" && oldTokensKept) {
      // The server had rotated the refresh token before the kill; the saved one is refused and
      // the session ends cleanly.
      EXPECT_EQ(again.status, 1);
      EXPECT_TRUE(again.err.starts_with("Error: refresh access token: oauth error invalid_grant"))
          << again.err;
      EXPECT_FALSE(Find(after, tokenPath));
    } else {
      EXPECT_EQ(again.status, 0) << again.err;
      expectReference(after);
      if (renews) ExpectRenewed(sandbox, Tokens(*w, c.store), oldTokens);
    }
    std::set<std::string> stale = Leftovers(killed);
    for (const std::string& path : Leftovers(after)) {
      EXPECT_TRUE(stale.contains(path)) << "the next command left " << path;
    }
  }
  EXPECT_TRUE(leftTemporary) << "no killed run left a temporary file";
}

INSTANTIATE_TEST_SUITE_P(Commands, KillSafetyE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tovelin
