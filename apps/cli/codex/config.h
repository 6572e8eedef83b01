// Codex's home, its config.toml and the client's hook state beside it. config.toml belongs to
// the user and to Codex, so it is only ever edited as text: the TOML reader validates it and
// locates the top-level `notify` assignment, and every other byte stays as it was.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/file_lock.h"

namespace tovelin::codex {

using platform::Error;
using platform::Result;

inline constexpr size_t kMaxConfigSize = 4 << 20;

// The installation record, tovelin-hook/state.json.
struct State {
  std::vector<std::string> Command;   // exe, "hooks", "codex", "stop" | "notify"
  std::vector<std::string> Previous;  // legacy: the user's notifier that was chained
  std::string PreviousAssignment;     // legacy: the user's notify assignment, verbatim
  std::string TTL;
  bool UploadPlans = true;

  bool operator==(const State&) const = default;
};

struct LoadedState {
  State state;  // the not-found state has only UploadPlans set
  bool found = false;
};

// CODEX_HOME made absolute when set and non-empty, else ~/.codex.
Result<std::string> Home();
std::string statePath(const std::string& home);
// Reads and validates state.json; a missing directory or file is not found, not an error.
Result<LoadedState> LoadState(const std::string& home);
// state.json's exact form: two-space indent, one array element a line, no final newline.
std::string encodeState(const State& state);
// config.toml's bytes; a missing file gives empty content and no error.
Result<std::string> readConfig(const std::string& home);
// Secures an existing config.toml, then replaces it atomically.
Error writeConfig(const std::string& home, std::string_view content);
// The installation lock, taken without waiting; released by the returned value.
Result<platform::ScopedRelease> configLock(const std::string& home);

// Where the top-level notify assignment stands: bytes [start, end) from the key's first
// character to the value's last; start is -1 when there is none.
struct NotifyAssignment {
  int64_t start = -1;
  int64_t end = -1;
  std::string text;
  std::vector<std::string> command;  // empty when there is no notify
};
Result<NotifyAssignment> parseNotify(std::string_view content);
std::string replaceNotify(std::string_view content, int64_t start, int64_t end,
                          std::string_view replacement);

}  // namespace tovelin::codex
