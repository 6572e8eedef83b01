#include "codex/transcript.h"

namespace tovelin::codex {
namespace { const Error kTodo = platform::errors::New("not implemented yet"); }
Result<std::string> recoverPlan(const std::string&, std::string_view, std::string_view) { return std::unexpected(kTodo); }
Result<std::string> renderPlanReply(std::string_view) { return std::unexpected(kTodo); }
}  // namespace tovelin::codex
