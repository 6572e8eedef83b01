// A sandbox served in-process on 127.0.0.1 port 0 for the tests, with a clock the test moves
// forward instead of sleeping, and plain HTTP helpers that talk to it over real sockets: forms,
// sign-ins, the test controls and document uploads.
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
#include "platform/json.h"
#include "platform/multipart.h"
#include "platform/url.h"
#include "sandbox/form.h"
#include "sandbox/sandbox.h"

namespace tovelin::sandbox {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class TestService {
 public:
  // skew starts the clock that far ahead, for a sandbox that opens its data later than now.
  explicit TestService(Options options = {}, std::chrono::seconds skew = {}) : skew_(skew) {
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
  std::string DataDir() const { return sandbox_->DataDir(); }
  std::string Issuer() const { return Origin() + "/api/auth"; }
  std::string URL(const std::string& path) const { return Origin() + path; }

 private:
  std::atomic<std::chrono::seconds> skew_;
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

// A request to a test control, from this machine, with the Host header replaced when host is
// given.
inline platform::HTTPResponse Control(const std::string& origin, const std::string& method,
                                      const std::string& path, const std::string& body = "",
                                      const std::string& host = "") {
  platform::HTTPHeaders headers = {{"Content-Type", "application/json"}};
  if (!host.empty()) headers.emplace_back("Host", host);
  return Send(method, origin + path, body, headers);
}

struct SignedIn {
  std::string access;
  std::string refresh;
};

// A sign-in through the device grant, from a sandbox that approves automatically.
inline SignedIn SignIn(const std::string& origin) {
  const std::string client = "lumora-tovelin-cli";
  auto device =
      PostForm(origin + "/api/auth/device/code", {{"client_id", client}, {"resource", origin}});
  auto code = platform::json::Parse(device.body);
  EXPECT_TRUE(code && code->Find("device_code")) << device.body;
  if (!code || !code->Find("device_code")) return {};
  auto token = PostForm(origin + "/api/auth/oauth2/token",
                        {{"client_id", client},
                         {"device_code", code->Find("device_code")->text},
                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                         {"resource", origin}});
  auto tokens = platform::json::Parse(token.body);
  EXPECT_TRUE(tokens && tokens->Find("access_token")) << token.body;
  if (!tokens || !tokens->Find("access_token")) return {};
  return {tokens->Find("access_token")->text, tokens->Find("refresh_token")->text};
}

// A text document's body as the client builds it.
inline std::string TextBody(const std::string& content, const std::string& title = "Notes",
                            int64_t ttlSeconds = 3600) {
  platform::json::Writer w;
  w.BeginObject()
      .Member("content", content)
      .Member("title", title)
      .Key("ttlSeconds")
      .Int(ttlSeconds)
      .EndObject();
  return w.str();
}

// A multipart body of the given parts (headers, body) with the given boundary.
inline std::string MultipartBody(
    const std::string& boundary,
    const std::vector<std::pair<platform::PartHeaders, std::string>>& parts) {
  platform::MultipartWriter writer(boundary);
  for (const auto& [headers, body] : parts) writer.AddPart(headers, body);
  return writer.Finish();
}

// An image document's body as the client builds it: file, title, ttlSeconds.
inline std::string ImageBody(const std::string& boundary, const std::string& bytes,
                             const std::string& type = "image/png",
                             const std::string& title = "Picture",
                             const std::string& ttl = "86400") {
  return MultipartBody(
      boundary, {{{{"Content-Disposition", R"(form-data; name="file"; filename="picture.png")"},
                   {"Content-Type", type}},
                  bytes},
                 {{{"Content-Disposition", R"(form-data; name="title")"}}, title},
                 {{{"Content-Disposition", R"(form-data; name="ttlSeconds")"}}, ttl}});
}

inline std::string MultipartType(const std::string& boundary) {
  return "multipart/form-data; boundary=" + boundary;
}

// One document request; an empty token or key leaves its header out.
inline platform::HTTPResponse PostDocument(const std::string& origin, const std::string& token,
                                           const std::string& key, const std::string& contentType,
                                           const std::string& body,
                                           const platform::HTTPHeaders& extra = {}) {
  platform::HTTPHeaders headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
  headers.emplace_back("Content-Type", contentType);
  headers.insert(headers.end(), extra.begin(), extra.end());
  return Send("POST", origin + "/api/documents", body, headers);
}

// The "code" of a JSON refusal, or "" when the body is not one.
inline std::string ErrorCode(const platform::HTTPResponse& response) {
  auto value = platform::json::Parse(response.body);
  const platform::json::Value* code = value ? value->Find("code") : nullptr;
  return code ? code->text : "";
}

}  // namespace tovelin::sandbox
