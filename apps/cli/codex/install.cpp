#include "codex/install.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>

#include "codex/config.h"
#include "platform/text.h"
#include "privatefile/privatefile.h"

namespace tovelin::codex {

namespace errors = platform::errors;
using platform::Fail;

namespace {

const char* const kBlockChanged =
    "Tovelin Stop hook changed; restore its registration before reinstalling or uninstalling";

std::string backupPath(const std::string& home) {
  return home + "/tovelin-hook/config.original.toml";
}

// Each argument in single quotes, so that Codex's shell runs exactly this command whatever
// the executable path holds.
std::string shellQuote(const std::vector<std::string>& command) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i > 0) out += ' ';
    out += '\'';
    for (char c : command[i]) {
      if (c == '\'') {
        out += "'\"'\"'";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    platform::Rune rune = platform::DecodeRune(s, i);
    if (rune.code < 0) return false;
    i += rune.size;
  }
  return true;
}

// A TOML string: literal where the text can stand between single quotes as it is, else basic
// with escapes.
std::string tomlString(std::string_view s) {
  bool literal = validUTF8(s) && std::none_of(s.begin(), s.end(), [](char c) {
                   return c == '\'' || isControl(static_cast<unsigned char>(c));
                 });
  if (literal) return "'" + std::string(s) + "'";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (isControl(c)) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::optional<toml::table> parseTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// When the user trusts the hook (or a project), Codex inserts its own tables just before the
// file's last line, which is normally our end marker. Such text is accepted inside the block
// when it is whole tables: after blank and comment lines it starts with a table header (a key
// line would belong to our hook's table), it parses on its own, and it nests nothing under
// our hooks.Stop entry, which would move to another entry once ours is gone.
bool wholeForeignTables(std::string_view text) {
  if (text.empty() || text.back() != '\n') return false;
  bool header = false;
  for (size_t i = 0; i < text.size() && !header;) {
    size_t eol = text.find('\n', i);
    std::string_view line = text.substr(i, eol - i);
    i = eol + 1;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (line[first] != '[') return false;
    header = true;
  }
  if (!header) return false;
  std::optional<toml::table> tables = parseTOML(text);
  if (!tables) return false;
  const toml::node* stop = (*tables)["hooks"]["Stop"].node();
  return stop == nullptr || stop->is_array();
}

// The block's text with foreign tables between its last key line and its end marker: the
// client's own lines go, the tables stay byte for byte.
std::optional<std::string> removeAroundForeignTables(std::string_view content,
                                                     std::string_view block) {
  std::string endLine = std::string(kStopEndMarker) + "\n";
  std::string_view head = block.substr(0, block.size() - endLine.size());
  if (count(content, head) != 1 || count(content, kStopEndMarker) != 1) return std::nullopt;
  size_t start = content.find(head);
  size_t tablesStart = start + head.size();
  size_t endPos = content.find(endLine, tablesStart);
  if (endPos == std::string_view::npos) return std::nullopt;
  std::string_view tables = content.substr(tablesStart, endPos - tablesStart);
  if (!wholeForeignTables(tables)) return std::nullopt;
  std::string out(content.substr(0, start));
  out += tables;
  out += content.substr(endPos + endLine.size());
  return out;
}

bool validTTL(std::string_view ttl) {
  return ttl == "1h" || ttl == "1d" || ttl == "3d" || ttl == "7d";
}

// hooks and codex_hooks are the names Codex has used for the lifecycle-hooks switch; only an
// explicit boolean false turns them off.
Error checkHooksEnabled(std::string_view content) {
  const Error invalid = errors::New("invalid Codex configuration");
  std::optional<toml::table> doc = parseTOML(content);
  if (!doc) return invalid;
  const toml::node* features = doc->get("features");
  if (features == nullptr) return Error();
  const toml::table* table = features->as_table();
  if (table == nullptr) return invalid;
  for (std::string_view key : {"hooks", "codex_hooks"}) {
    const toml::node* value = table->get(key);
    if (value != nullptr && value->is_boolean() && !value->as_boolean()->get()) {
      return errors::New(
          "Codex lifecycle hooks are disabled; enable features.hooks before installing Tovelin");
    }
  }
  return Error();
}

bool endsWith(const std::vector<std::string>& command, std::string_view last) {
  return !command.empty() && command.back() == last;
}

}  // namespace

Result<std::string> stopRegistration(const std::vector<std::string>& command) {
  // The markers delimit the block as lines; one inside the command would stand in the block
  // twice, and the block could never be found again for removal.
  for (const std::string& arg : command) {
    if (arg.find(kStopBeginMarker) != std::string::npos ||
        arg.find(kStopEndMarker) != std::string::npos) {
      return Fail(errors::New("Tovelin executable path must not contain a Stop hook marker"));
    }
  }
  std::string block = "\n";
  block += kStopBeginMarker;
  block += "\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\n";
  block += "async = true\n";
  block += "command = " + tomlString(shellQuote(command)) + "\n";
  block += "timeout = 70\n";
  block += "type = " + tomlString("command") + "\n";
  block += kStopEndMarker;
  block += "\n";
  return block;
}

Result<std::string> removeStop(std::string_view content, const std::vector<std::string>& command) {
  Result<std::string> block = stopRegistration(command);
  if (!block) return Fail(block.error());
  if (count(content, kStopBeginMarker) != 1) return Fail(errors::New(kBlockChanged));
  if (count(content, *block) == 1) {
    size_t pos = content.find(*block);
    std::string out(content.substr(0, pos));
    out += content.substr(pos + block->size());
    return out;
  }
  std::optional<std::string> out = removeAroundForeignTables(content, *block);
  if (!out) return Fail(errors::New(kBlockChanged));
  return std::move(*out);
}

Error Install(const std::string& home, const std::string& executable, const std::string& ttl,
              std::optional<bool> uploadPlans) {
  if (!validTTL(ttl)) return errors::New("retention must be 1h, 1d, 3d, or 7d");
  if (executable.empty() || executable[0] != '/') {
    return errors::New("Tovelin executable path must be absolute");
  }
  State next;
  next.Command = {executable, "hooks", "codex", "stop"};
  next.TTL = ttl;
  Result<std::string> block = stopRegistration(next.Command);
  if (!block) return block.error();
  Result<platform::ScopedRelease> lock = configLock(home);
  if (!lock) return lock.error();

  Result<std::string> starting = readConfig(home);
  if (!starting) return starting.error();
  Result<NotifyAssignment> notify = parseNotify(*starting);
  if (!notify) return notify.error();
  Result<LoadedState> loaded = LoadState(home);
  if (!loaded) return loaded.error();
  const State& old = loaded->state;

  std::string working;
  if (loaded->found && endsWith(old.Command, "notify")) {
    if (notify->command != old.Command) {
      return errors::New(
          "Codex notify changed since Tovelin installation; restore its registration before "
          "migrating");
    }
    working = replaceNotify(*starting, notify->start, notify->end, old.PreviousAssignment);
  } else if (loaded->found) {
    Result<std::string> removed = removeStop(*starting, old.Command);
    if (!removed) return removed.error();
    working = std::move(*removed);
  } else {
    static const std::array<std::string, 3> kLegacyArgs = {"hooks", "codex", "notify"};
    if (std::search(notify->command.begin(), notify->command.end(), kLegacyArgs.begin(),
                    kLegacyArgs.end()) != notify->command.end()) {
      return errors::New(
          "existing Tovelin registration has no state; restore its backup before installing");
    }
    working = *starting;
  }
  if (working.find(kStopBeginMarker) != std::string::npos) {
    return errors::New(
        "existing Tovelin Stop registration has no matching state; restore its backup before "
        "installing");
  }
  if (Error err = checkHooksEnabled(working)) return err;

  next.UploadPlans = uploadPlans.value_or(old.UploadPlans);
  std::string content = working + *block;
  if (!parseNotify(content)) {
    return errors::New(
        "cannot add Tovelin Stop hook to this TOML layout; use array tables for hooks.Stop");
  }

  // Backup, state, then config.toml: a failure at any point leaves a state that still
  // describes config.toml, or no state beside an untouched file.
  if (!loaded->found) {
    if (Error err = privatefile::Write(backupPath(home), *starting)) return err;
  }
  if (Error err = privatefile::Write(statePath(home), encodeState(next))) return err;
  if (Error err = writeConfig(home, content)) {
    if (loaded->found) {
      (void)privatefile::Write(statePath(home), encodeState(old));
    } else {
      (void)privatefile::Remove(statePath(home));
    }
    return err;
  }
  return Error();
}

Error Uninstall(const std::string& home) {
  Result<platform::ScopedRelease> lock = configLock(home);
  if (!lock) return lock.error();
  Result<LoadedState> loaded = LoadState(home);
  if (!loaded) return loaded.error();
  if (!loaded->found) return Error();
  const State& state = loaded->state;

  Result<std::string> starting = readConfig(home);
  if (!starting) return starting.error();
  std::string content;
  if (endsWith(state.Command, "notify")) {
    Result<NotifyAssignment> notify = parseNotify(*starting);
    if (!notify) return notify.error();
    if (notify->command != state.Command) {
      return errors::New(
          "Codex notify changed; Tovelin will not overwrite it. Restore the desired command "
          "manually");
    }
    content = replaceNotify(*starting, notify->start, notify->end, state.PreviousAssignment);
  } else {
    Result<std::string> removed = removeStop(*starting, state.Command);
    if (!removed) return removed.error();
    content = std::move(*removed);
  }
  if (Result<NotifyAssignment> check = parseNotify(content); !check) return check.error();
  if (Error err = writeConfig(home, content)) return err;
  return privatefile::Remove(statePath(home));
}

}  // namespace tovelin::codex
