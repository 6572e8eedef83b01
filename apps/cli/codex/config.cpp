#include "codex/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/json.h"
#include "platform/text.h"
#include "privatefile/privatefile.h"

namespace tovelin::codex {

namespace errors = platform::errors;
namespace json = platform::json;
using platform::Fail;

namespace {

constexpr std::string_view kHookDir = "tovelin-hook";
constexpr std::string_view kLockFile = "install.lock";

std::string hookDir(const std::string& home) { return home + "/" + std::string(kHookDir); }
std::string configPath(const std::string& home) { return home + "/config.toml"; }

Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return platform::CleanPath(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return Fail(platform::SysError("getwd", "", errno));
  return platform::CleanPath(std::string(cwd) + "/" + std::string(path));
}

// A JSON array of strings as the lenient rules read it: null leaves the list (or an element)
// empty, any other type fails.
Error decodeStrings(const json::Value& value, std::vector<std::string>& out) {
  if (value.kind == json::Value::Kind::kNull) return Error();
  if (value.kind != json::Value::Kind::kArray) {
    return errors::New(std::string("json: cannot unmarshal ") + value.KindName() +
                       " into a list of strings");
  }
  std::vector<std::string> items;
  for (const json::Value& item : value.items) {
    if (item.kind == json::Value::Kind::kNull) {
      items.emplace_back();
    } else if (item.kind == json::Value::Kind::kString) {
      items.push_back(item.text);
    } else {
      return errors::New(std::string("json: cannot unmarshal ") + item.KindName() +
                         " into a string");
    }
  }
  out = std::move(items);
  return Error();
}

Error decodeState(std::string_view text, State& state) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return doc.error();
  const json::Field fields[] = {
      {"previousAssignment", &state.PreviousAssignment},
      {"ttl", &state.TTL},
      {"uploadPlans", &state.UploadPlans},
  };
  if (Error err = json::DecodeValue(*doc, fields)) return err;
  // Every occurrence is applied in turn, as for the scalar members: a later one wins.
  for (const auto& [key, member] : doc->members) {
    std::vector<std::string>* target = nullptr;
    if (platform::EqualFoldASCII(key, "command")) target = &state.Command;
    if (platform::EqualFoldASCII(key, "previous")) target = &state.Previous;
    if (target == nullptr) continue;
    if (Error err = decodeStrings(member, *target)) return err;
  }
  return Error();
}

bool validTTL(std::string_view ttl) {
  return ttl == "1h" || ttl == "1d" || ttl == "3d" || ttl == "7d";
}

Error validateState(const State& state) {
  const std::vector<std::string>& cmd = state.Command;
  if (cmd.size() != 4 || cmd[0].empty() || cmd[0][0] != '/' || cmd[1] != "hooks" ||
      cmd[2] != "codex" || (cmd[3] != "notify" && cmd[3] != "stop")) {
    return errors::New("invalid Tovelin notification command");
  }
  if (!state.Previous.empty() && state.Previous[0].empty()) {
    return errors::New("invalid previous notification command");
  }
  if (!validTTL(state.TTL)) return errors::New("invalid Tovelin hook retention");
  return Error();
}

// toml++ reports 1-based lines and columns counted in code points, after a byte order mark
// that it skips; config.toml is edited as bytes. The content has already parsed, so it is
// valid UTF-8 and its lines end in "\n" (a CR only ever precedes one, and counts as a column).
std::optional<size_t> byteOffset(std::string_view content, const toml::source_position& pos) {
  if (pos.line == 0 || pos.column == 0) return std::nullopt;
  size_t i = content.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (toml::source_index line = 1; line < pos.line; ++line) {
    size_t newline = content.find('\n', i);
    if (newline == std::string_view::npos) return std::nullopt;
    i = newline + 1;
  }
  for (toml::source_index column = 1; column < pos.column; ++column) {
    if (i >= content.size() || content[i] == '\n') return std::nullopt;
    unsigned char lead = static_cast<unsigned char>(content[i]);
    i += lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  if (i > content.size()) return std::nullopt;
  return i;
}

}  // namespace

Result<std::string> Home() {
  const char* codexHome = std::getenv("CODEX_HOME");
  if (codexHome != nullptr && *codexHome != '\0') return absolutePath(codexHome);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(errors::New("$HOME is not defined"));
  return platform::CleanPath(std::string(home) + "/.codex");
}

std::string statePath(const std::string& home) { return hookDir(home) + "/state.json"; }

Result<LoadedState> LoadState(const std::string& home) {
  const LoadedState notFound;
  if (Error err = privatefile::Check(hookDir(home), true)) {
    if (platform::IsNotExist(err)) return notFound;
    return Fail(err);
  }
  Result<std::string> data = privatefile::Read(statePath(home));
  if (!data) {
    if (platform::IsNotExist(data.error())) return notFound;
    return Fail(data.error());
  }
  LoadedState loaded;
  if (Error err = decodeState(*data, loaded.state)) {
    return Fail(errors::WithCause(
        "invalid Tovelin hook state; restore the Codex configuration backup", err));
  }
  if (Error err = validateState(loaded.state)) return Fail(err);
  loaded.found = true;
  return loaded;
}

std::string encodeState(const State& state) {
  json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("command").BeginArray();
  for (const std::string& arg : state.Command) w.String(arg);
  w.EndArray();
  if (!state.Previous.empty()) {
    w.Key("previous").BeginArray();
    for (const std::string& arg : state.Previous) w.String(arg);
    w.EndArray();
  }
  w.Member("previousAssignment", state.PreviousAssignment, /*omitEmpty=*/true);
  w.Member("ttl", state.TTL);
  w.Key("uploadPlans").Bool(state.UploadPlans);
  w.EndObject();
  return w.str();
}

Result<std::string> readConfig(const std::string& home) {
  std::string path = configPath(home);
  // Codex and the user own config.toml's mode; only its type and owner matter for reading.
  if (Error err = privatefile::CheckPath(path, false)) {
    if (platform::IsNotExist(err)) return std::string();
    return Fail(err);
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(platform::SysError("open", path, errno));
  // Read one byte past the limit, so that an oversized file is told apart without reading
  // all of it.
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return Fail(platform::SysError("read", path, code));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxConfigSize) {
      close(fd);
      return Fail(errors::New("Codex configuration exceeds the supported size"));
    }
  }
  close(fd);
  return content;
}

Error writeConfig(const std::string& home, std::string_view content) {
  std::string path = configPath(home);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (Error err = privatefile::Secure(path, false)) return err;
  }
  return privatefile::Write(path, content);
}

Result<platform::ScopedRelease> configLock(const std::string& home) {
  if (Error err = privatefile::EnsureDir(home)) return Fail(err);
  std::string dir = hookDir(home);
  if (Error err = privatefile::EnsureDir(dir)) return Fail(err);
  Result<platform::FileLockResult> lock = platform::TryLockFile(dir + "/" + std::string(kLockFile));
  // A lock that cannot even be attempted is reported like a held one: either way another
  // setup command may be at work, and the system's reason would not help the user.
  if (!lock || lock->attempt != platform::LockAttempt::kAcquired) {
    return Fail(errors::New("another Tovelin hook setup command is active"));
  }
  return std::move(lock->release);
}

Result<NotifyAssignment> parseNotify(std::string_view content) {
  toml::table doc;
  try {
    doc = toml::parse(content);
  } catch (const toml::parse_error&) {
    return Fail(errors::New("invalid Codex TOML; fix config.toml before installing Tovelin"));
  }
  NotifyAssignment out;
  auto entry = doc.find("notify");
  if (entry == doc.end()) return out;
  const toml::array* list = entry->second.as_array();
  if (list == nullptr) return Fail(errors::New("Codex notify must be a command array"));
  for (const toml::node& item : *list) {
    const toml::value<std::string>* arg = item.as_string();
    if (arg == nullptr) return Fail(errors::New("Codex notify arguments must be strings"));
    out.command.push_back(arg->get());
  }
  if (!out.command.empty() && out.command[0].empty()) {
    return Fail(errors::New("Codex notify executable is empty"));
  }
  // A top-level key in toml++'s root table was assigned before the first header, so its
  // regions are the assignment's: the key's first character (a quote for a quoted key) to
  // just past the array's closing bracket.
  std::optional<size_t> start = byteOffset(content, entry->first.source().begin);
  std::optional<size_t> end = byteOffset(content, entry->second.source().end);
  if (!start || !end || *start >= *end || content[*end - 1] != ']') {
    if (out.command.empty()) return out;
    return Fail(errors::New("unsupported Codex notification layout"));
  }
  out.start = static_cast<int64_t>(*start);
  out.end = static_cast<int64_t>(*end);
  out.text = std::string(content.substr(*start, *end - *start));
  return out;
}

std::string replaceNotify(std::string_view content, int64_t start, int64_t end,
                          std::string_view replacement) {
  std::string out(content.substr(0, static_cast<size_t>(start)));
  out += replacement;
  out += content.substr(static_cast<size_t>(end));
  return out;
}

}  // namespace tovelin::codex
