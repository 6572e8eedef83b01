// The real Codex CLI's app server (`codex app-server`, the engine behind Codex's interactive
// client) driven over its JSON-RPC stdio transport: one JSON object per line each way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovelin::testing {

class CodexAppServer {
 public:
  // Starts `<codex> app-server` with these environment overrides (nullopt removes) and its
  // standard error in stderrPath, and completes the initialize handshake.
  CodexAppServer(const std::string& codex,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& stderrPath);
  // Ends the session as a client does, by closing the connection.
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  // The result of a request; a JSON-RPC error or a dead server fails the test and gives null.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params);
  // The parameters of the next notification with this method, skipping others; nullopt (and a
  // test failure) when the server ends or stays silent for the guard time.
  std::optional<nlohmann::json> Await(const std::string& method);

  // Whether a process whose argument list is exactly argv runs anywhere below the server.
  bool Runs(const std::vector<std::string>& argv) const;

 private:
  std::optional<nlohmann::json> Next();
  void Send(const nlohmann::json& message);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> notifications_;
  long nextID_ = 0;
  std::string stderrPath_;
};

// How long one awaited answer or notification may take before the test gives up on Codex.
inline constexpr std::chrono::seconds kCodexGuard{120};

}  // namespace tovelin::testing
