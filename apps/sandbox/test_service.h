// A sandbox served in-process on 127.0.0.1 port 0 for the tests, with a clock the test moves
// forward instead of sleeping, and plain HTTP helpers that talk to it over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/http.h"
#include "platform/url.h"
#include "sandbox/form.h"
#include "sandbox/sandbox.h"

namespace tovelin::sandbox {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class TestService {
 public:
  explicit TestService(Options options = {}) {
    options.listen = ListenAddress{"127.0.0.1", 0};
    options.now = [this] { return std::chrono::system_clock::now() + skew_.load(); };
    auto sandbox = Sandbox::Listen(std::move(options));
    if (!sandbox) throw std::runtime_error("sandbox listen: " + sandbox.error().Message());
    sandbox_ = std::move(*sandbox);
    thread_ = std::thread([this] { sandbox_->Serve(); });
  }
  ~TestService() { Stop(); }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  void Stop() {
    sandbox_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  void Advance(std::chrono::seconds d) { skew_ = skew_.load() + d; }
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + skew_.load();
  }

  std::string Origin() const { return sandbox_->address().Origin(); }
  std::string Issuer() const { return Origin() + "/api/auth"; }
  std::string URL(const std::string& path) const { return Origin() + path; }

 private:
  std::atomic<std::chrono::seconds> skew_{std::chrono::seconds(0)};
  std::unique_ptr<Sandbox> sandbox_;
  std::thread thread_;
};

// Form encoding of the pairs in the given order, repeats and all.
inline std::string EncodeForm(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += platform::QueryEscape(name) + "=" + platform::QueryEscape(value);
  }
  return out;
}

inline platform::HTTPResponse Send(const std::string& method, const std::string& url,
                                   const std::string& body = "",
                                   const platform::HTTPHeaders& headers = {}) {
  auto request = platform::NewRequest(method, url, body);
  EXPECT_TRUE(request) << url;
  if (!request) return {};
  request->headers = headers;
  auto response =
      platform::HTTPClient{std::chrono::seconds(20)}.Do(platform::Context::Background(), *request);
  EXPECT_TRUE(response) << method << " " << url << ": " << response.error().Message();
  return response ? *response : platform::HTTPResponse{};
}

inline platform::HTTPResponse PostForm(const std::string& url, const Pairs& form) {
  return Send("POST", url, EncodeForm(form),
              {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// The query parameters of a redirect's Location, by name.
inline std::map<std::string, std::string> LocationQuery(const platform::HTTPResponse& response) {
  std::string location = response.Header("Location");
  size_t q = location.find('?');
  std::map<std::string, std::string> out;
  if (q == std::string::npos) return out;
  auto form = ParseForm(std::string_view(location).substr(q + 1));
  EXPECT_TRUE(form) << location;
  if (form) {
    for (auto& [name, value] : form->pairs) out[name] = value;
  }
  return out;
}

}  // namespace tovelin::sandbox
