// The sandbox service and the program wired to it, for the end-to-end tests: the sandbox runs
// on its fixed port (the tests that use it hold one lock for it), the program with a private
// HOME and configuration directory.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/config.h"
#include "client/credential_store.h"
#include "client/oauth.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/url.h"
#include "testing/testing.h"

namespace tovelin {

using testing::ProcessResult;

// The sandbox origin on the port fixed at build time.
inline const std::string kOrigin = "http://127.0.0.1:" + std::to_string(TOVELIN_SANDBOX_PORT);
// The issuer path the sandbox serves, which the device login's verification URL must start with.
inline const std::string kIssuer = kOrigin + "/api/auth";

// The sandbox service on its fixed port, stopped with the test.
class Sandbox {
 public:
  // Starts the sandbox on the fixed port with a one-second device poll interval plus the test's
  // flags, then waits for its first output line. If that line is not the expected listening
  // banner, the test is marked failed but construction continues.
  explicit Sandbox(std::vector<std::string> flags) {
    std::vector<std::string> argv = {TOVELIN_SANDBOX_BINARY, "--listen",
                                     "127.0.0.1:" + std::to_string(TOVELIN_SANDBOX_PORT),
                                     "--device-interval", "1"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<testing::Child>(argv);
    std::optional<std::string> ready = child_->ReadLine();
    if (ready != "tovelin-sandbox listening on " + kOrigin) {
      ADD_FAILURE() << "sandbox did not start: " << ready.value_or("(no output)");
    }
  }
  // Stopped with SIGTERM and reaped, so the port is free for the next test.
  ~Sandbox() {
    child_->Kill(SIGTERM);
    child_->Wait();
  }

  platform::HTTPResponse Post(const std::string& path, const std::string& body,
                              const std::string& type = "application/x-www-form-urlencoded") {
    return Do("POST", path, body, type);
  }
  platform::HTTPResponse Get(const std::string& pathOrURL) {
    return Do("GET", pathOrURL, "", "");
  }
  platform::HTTPResponse Do(const std::string& method, const std::string& pathOrURL,
                            const std::string& body, const std::string& type) {
    // Absolute URLs, such as the document URL send prints, are used as given; anything else is
    // taken as a path on the sandbox origin.
    std::string url = pathOrURL.starts_with("http") ? pathOrURL : kOrigin + pathOrURL;
    platform::HTTPRequest request = platform::NewRequest(method, url, body).value();
    // Get passes an empty type, so GET requests carry no Content-Type.
    if (!type.empty()) request.headers = {{"Content-Type", type}};
    // 4 << 20 is 4194304 bytes, a 4 MiB cap on response bodies.
    request.bodyLimit = 4 << 20;
    auto response = platform::HTTPClient{}.Do(platform::Context::Background(), request);
    EXPECT_TRUE(response) << url << ": " << response.error().Message();
    // A failed request is recorded as a test failure, and a default response is returned so
    // callers can go on checking.
    return response.value_or(platform::HTTPResponse{});
  }
  bool Active(const std::string& token) {
    // Asks the sandbox's introspection endpoint; only the active field of the answer is decoded.
    std::string body = Post("/api/auth/oauth2/introspect", "token=" + platform::QueryEscape(token)).body;
    bool active = false;
    const platform::json::Field fields[] = {{"active", &active}};
    EXPECT_FALSE(platform::json::DecodeObject(body, fields)) << body;
    return active;
  }

 private:
  std::unique_ptr<testing::Child> child_;
};

class SandboxE2E : public ::testing::Test {
 protected:
  // HOME and the config directory live in the temporary home. PATH puts bin first, so an xdg-open
  // written by InstallOpener comes before any system one.
  std::map<std::string, std::optional<std::string>> Env() {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home / "config"},
            {"PATH", bin.path() + ":/usr/local/bin:/usr/bin:/bin"}};
  }
  // Run waits for the process to finish; Start returns it still running, with stderr sent to
  // errFile for Stderr() to read.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), TOVELIN_SANDBOXED_CLI);
    return testing::Run(args, {.env = Env()});
  }
  std::unique_ptr<testing::Child> Start(std::vector<std::string> args) {
    args.insert(args.begin(), TOVELIN_SANDBOXED_CLI);
    return std::make_unique<testing::Child>(args,
                                            testing::ProcessOptions{.env = Env(), .stderrPath = errFile});
  }
  std::string Stderr() { return testing::ReadFile(errFile); }

  // The tokens stored for the sandbox's settings, or nullopt when the store holds none.
  std::optional<client::Config> Stored(const std::string& store) {
    // Built with the same store, origin and default client ID the CLI uses, so credentialAccount
    // yields the same key the CLI stored under.
    client::Config cfg{store, kOrigin, client::DefaultClientID};
    // Points this process at the test's config directory while the store is opened and read.
    testing::EnvVar xdg("XDG_CONFIG_HOME", home / "config");
    auto opened = client::storeFor(cfg);
    EXPECT_TRUE(opened) << opened.error().Message();
    auto value = (*opened)->Get(client::credentialAccount(cfg));
    // Not-found means no tokens and returns nullopt; any other error is a test failure.
    if (!value) {
      EXPECT_TRUE(platform::errors::Is(value.error(), client::ErrCredentialNotFound))
          << value.error().Message();
      return std::nullopt;
    }
    const platform::json::Field fields[] = {{"accessToken", &cfg.AccessToken},
                                            {"refreshToken", &cfg.RefreshToken},
                                            {"expiresAt", &cfg.ExpiresAt},
                                            {"scope", &cfg.Scope}};
    EXPECT_FALSE(platform::json::DecodeObject(*value, fields));
    return cfg;
  }

  // Drives a device login to its prompt; returns the user code.
  std::string AwaitUserCode(testing::Child& login) {
    // The login prints the URL line, the code line and the waiting line, in that order.
    std::optional<std::string> url = login.ReadLine();
    std::optional<std::string> code = login.ReadLine();
    EXPECT_EQ(login.ReadLine(), "Waiting for authorization...");
    EXPECT_TRUE(url && url->starts_with("Verification URL: " + kIssuer + "/device"))
        << url.value_or("(no line)");
    EXPECT_TRUE(code && code->starts_with("User code: ")) << code.value_or("(no line)");
    // Returns the text after the "User code: " prefix, or an empty string when the line never
    // came.
    return code ? code->substr(std::strlen("User code: ")) : "";
  }

  // Signs in with the device grant through the verification page, in the given store.
  void DeviceLogin(Sandbox& sandbox, const std::string& store) {
    auto login = Start({"login", "--device", "--credential-store", store});
    std::string code = AwaitUserCode(*login);
    // Approves the code through the sandbox's device page, as a user would, which lets the waiting
    // login finish.
    EXPECT_EQ(sandbox.Post("/api/auth/device", "user_code=" + code + "&action=approve").status,
              200);
    EXPECT_EQ(login->ReadLine(), "Logged in.");
    EXPECT_EQ(login->Wait(), 0) << Stderr();
  }

  // An xdg-open for the tests' PATH.
  void InstallOpener(const std::string& script) {
    // Mode 0700 makes the script executable for the test user.
    testing::WriteFile(bin / "xdg-open", "#!/bin/sh\n" + script, 0700);
  }

  testing::TempDir home, bin;
  // Inside home, so it goes away with the test; each Start overwrites it.
  std::string errFile = home / "stderr";
};

}  // namespace tovelin
