#include "codex/config.h"

namespace tovelin::codex {
namespace { const Error kTodo = platform::errors::New("not implemented yet"); }
Result<std::string> Home() { return std::unexpected(kTodo); }
std::string statePath(const std::string& home) { return home + "/tovelin-hook/state.json"; }
Result<LoadedState> LoadState(const std::string&) { return std::unexpected(kTodo); }
std::string encodeState(const State&) { return {}; }
Result<std::string> readConfig(const std::string&) { return std::unexpected(kTodo); }
Error writeConfig(const std::string&, std::string_view) { return kTodo; }
Result<platform::ScopedRelease> configLock(const std::string&) { return std::unexpected(kTodo); }
Result<NotifyAssignment> parseNotify(std::string_view) { return std::unexpected(kTodo); }
std::string replaceNotify(std::string_view content, int64_t start, int64_t end,
                          std::string_view replacement) {
  return std::string(content.substr(0, start)) + std::string(replacement) +
         std::string(content.substr(end));
}
}  // namespace tovelin::codex
