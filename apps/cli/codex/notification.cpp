#include "codex/notification.h"

namespace tovelin::codex {
namespace { const Error kTodo = platform::errors::New("not implemented yet"); }
std::string encodeNotification(const Notification&) { return {}; }
Result<Reply> ParseNotification(std::string_view, std::string_view) { return std::unexpected(kTodo); }
Error Chain(const platform::Context&, const std::vector<std::string>&, const std::string&) { return kTodo; }
}  // namespace tovelin::codex
