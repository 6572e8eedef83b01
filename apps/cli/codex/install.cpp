#include "codex/install.h"

namespace tovelin::codex {
namespace { const Error kTodo = platform::errors::New("not implemented yet"); }
Result<std::string> stopRegistration(const std::vector<std::string>&) { return std::unexpected(kTodo); }
Result<std::string> removeStop(std::string_view, const std::vector<std::string>&) { return std::unexpected(kTodo); }
Error Install(const std::string&, const std::string&, const std::string&, std::optional<bool>) { return kTodo; }
Error Uninstall(const std::string&) { return kTodo; }
}  // namespace tovelin::codex
