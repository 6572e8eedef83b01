// The program as a process: its flags, its loopback-only rule, the line it prints once it
// listens, its log, its data directory, and how it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/json.h"
#include "sandbox/test_service.h"
#include "testing/testing.h"

namespace tovelin::sandbox {
namespace {

// Runs the built sandbox binary, whose path comes from the TOVELIN_SANDBOX_BINARY macro: through
// testing::Run for one-shot invocations, and through Running for a server kept alive while HTTP
// requests are made against it. Running starts it under sh, so that standard error lands in a file
// and TMPDIR in a private directory, and reads the announced origin from the first output line.
// Each server test ends the process with a signal and then checks its exit status, its log lines
// and the files left on disk.
const std::string kBinary = TOVELIN_SANDBOX_BINARY;

TEST(SandboxProgram, RefusesEverythingButALoopbackIPWithAPort) {
  // Each text breaks one rule: a wildcard, private or named host, a missing, empty, out-of-range
  // or non-digit port, an unbracketed or wildcard IPv6 host, an IPv4-mapped or bracketed IPv4
  // host, an empty host, or the abbreviated 127.1.
  for (std::string listen :
       {"0.0.0.0:8787", "192.168.1.10:8787", "localhost:8787", "127.0.0.1",
        "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:80x", "[::]:8787", "::1:8787", "[::1]",
        "[::ffff:127.0.0.1]:80", "[127.0.0.1]:80", ":8787", "127.1:8787"}) {
    auto result = testing::Run({kBinary, "--listen", listen});
    // Every form is refused the same way: status 1, nothing on standard output and one fixed
    // message line.
    EXPECT_EQ(result.status, 1) << listen;
    EXPECT_EQ(result.out, "") << listen;
    EXPECT_EQ(result.err, "tovelin-sandbox: --listen must be a loopback address with a port\n")
        << listen;
  }
}

TEST(SandboxProgram, UsageErrorsExitWithTwoAndHelpWithZero) {
  // Each entry is a bad flag value, a flag without its value, an unknown flag or a stray argument;
  // " , " trims to no client at all, and "5s" is not whole seconds.
  const std::vector<std::string> refused[] = {
      {"--approve", "sometimes"},
      {"--access-ttl", "0"},
      {"--device-interval", "5s"},
      {"--device-ttl", "-1"},
      {"--client-ids", " , "},
      {"--data"},
      {"--no-such-flag"},
      {"stray"},
      {"--listen"},
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testing::Run(argv);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_NE(result.err.find("Usage of tovelin-sandbox:"), std::string::npos) << result.err;
  }
  // -h exits with 0, yet its usage text, listing flags such as -device-interval and -data, still
  // goes to standard error.
  auto help = testing::Run({kBinary, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-device-interval"), std::string::npos);
  EXPECT_NE(help.err.find("-data"), std::string::npos);
}

TEST(SandboxProgram, NamesTheReasonWhenThePortIsTaken) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // getsockname reports the port the kernel picked for port 0.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto result = testing::Run({kBinary, "--listen", listen});
  // Closed only after the child has exited, so the port stays taken for its whole run.
  close(fd);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "tovelin-sandbox: listen " + listen + ": address already in use\n");
}

// The program with its standard error in a file, so that its log can be read afterwards, and
// its own TMPDIR.
struct Running {
  testing::TempDir dir;
  std::unique_ptr<testing::Child> child;
  std::string origin;

  explicit Running(std::vector<std::string> args) {
    testing::MakeDir(dir / "tmp");
    // sh runs exec "$@" with the words after the "sh" placeholder for $0 and sends standard error
    // to the file named in LOG; exec replaces the shell, so signals reach the sandbox itself.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$LOG\"", "sh", kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<testing::Child>(
        argv, testing::ProcessOptions{.env = {{"LOG", dir / "log"}, {"TMPDIR", dir / "tmp"}}});
    // origin stays empty when no line comes or it is not the announcement; the tests read that as
    // a failed start.
    std::optional<std::string> line = child->ReadLine();
    const std::string prefix = "tovelin-sandbox listening on ";
    if (line && line->starts_with(prefix)) origin = line->substr(prefix.size());
  }
  std::string Log() const { return testing::ReadFile(dir / "log"); }
};

TEST(SandboxProgram, ServesOnTheAnnouncedPortUntilASignalAndLogsNoSecrets) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Repeated for both signals, each time with a fresh process and directory; "a, b" is split at
    // the comma and trimmed, so client b is accepted.
    Running sandbox({"--listen", "127.0.0.1:0", "--approve", "auto", "--client-ids", "a, b",
                     "--access-ttl", "90"});
    ASSERT_TRUE(sandbox.origin.starts_with("http://127.0.0.1:")) << sandbox.origin;
    // Port 0 asks for any free port, so the announced origin must name the port actually bound.
    ASSERT_NE(sandbox.origin, "http://127.0.0.1:0");
    std::string issuer = sandbox.origin + "/api/auth";

    auto device = PostForm(issuer + "/device/code",
                           {{"client_id", "b"}, {"resource", sandbox.origin}, {"scope", ""}});
    ASSERT_EQ(device.status, 200) << device.body;
    auto fields = platform::json::Parse(device.body);
    ASSERT_TRUE(fields);
    std::string deviceCode = fields->Find("device_code")->text;
    std::string userCode = fields->Find("user_code")->text;
    // With automatic approval the first poll already yields tokens; the query on the URL checks
    // that the log line leaves it out.
    auto tokens = PostForm(issuer + "/oauth2/token?probe=1",
                           {{"client_id", "b"},
                            {"device_code", deviceCode},
                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                            {"resource", sandbox.origin}});
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    // The 90 given to -access-ttl comes back as expires_in.
    EXPECT_NE(tokens.body.find("\"expires_in\":90"), std::string::npos);
    auto answer = platform::json::Parse(tokens.body);
    ASSERT_TRUE(answer);
    std::string access = answer->Find("access_token")->text;
    std::string key = "key-of-" + std::to_string(sig);
    ASSERT_EQ(PostDocument(sandbox.origin, access, key, "application/json", TextBody("x")).status,
              201);
    // The temporary data directory, made before the address was announced.
    std::vector<std::string> temporary = testing::ListDir(sandbox.dir / "tmp");
    // The private TMPDIR holds exactly one entry, the store's temporary directory.
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_TRUE(temporary[0].starts_with("tovelin-sandbox-")) << temporary[0];

    sandbox.child->Kill(sig);
    // A signal is an orderly stop: status 0 and the temporary directory removed.
    EXPECT_EQ(sandbox.child->Wait(), 0) << sig;
    EXPECT_TRUE(testing::ListDir(sandbox.dir / "tmp").empty());
    std::string log = sandbox.Log();
    // A line is written once its answer has gone out, so the two may come in either order.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(log.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "tovelin-sandbox: POST /api/auth/device/code 200",
                         "tovelin-sandbox: POST /api/auth/oauth2/token 200",
                         "tovelin-sandbox: POST /api/documents 201",
                         "tovelin-sandbox: documents in " + (sandbox.dir / "tmp") + "/" +
                             temporary[0] + " (removed at exit)",
                     }))
        << log;
    // No code, token or idempotency key may appear anywhere in the log.
    for (std::string secret :
         {deviceCode, userCode, access, answer->Find("refresh_token")->text, key}) {
      EXPECT_EQ(log.find(secret), std::string::npos);
    }
  }
}

TEST(SandboxProgram, ADataDirectoryOutlivesTheProcessWithItsDocuments) {
  testing::TempDir dir;
  const std::string data = dir / "data";
  std::string id;
  {
    Running sandbox({"--listen", "127.0.0.1:0", "--approve", "auto", "--data", data});
    ASSERT_FALSE(sandbox.origin.empty()) << sandbox.Log();
    std::string token = SignIn(sandbox.origin).access;
    auto created = PostDocument(sandbox.origin, token, "k", "application/json", TextBody("kept"));
    ASSERT_EQ(created.status, 201) << created.body;
    id = platform::json::Parse(created.body)->Find("id")->text;
    sandbox.child->Kill(SIGTERM);
    EXPECT_EQ(sandbox.child->Wait(), 0);
    // A directory given with -data is named without the "(removed at exit)" suffix.
    EXPECT_NE(sandbox.Log().find("documents in " + data + "\n"), std::string::npos)
        << sandbox.Log();
  }
  // A second process on the same directory, without automatic approval, must still serve the
  // stored content at /d/<id>.
  Running again({"--listen", "127.0.0.1:0", "--data", data});
  ASSERT_FALSE(again.origin.empty()) << again.Log();
  auto fetched = Send("GET", again.origin + "/d/" + id);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "kept");
  again.child->Kill(SIGTERM);
  EXPECT_EQ(again.child->Wait(), 0);
  // Two files remain, the document's content and its record.
  EXPECT_EQ(testing::ListDir(data).size(), 2u);

  // A directory open to others (0755) is refused at start with status 1 and nothing on standard
  // output.
  testing::MakeDir(dir / "open", 0755);
  auto refused = testing::Run({kBinary, "--listen", "127.0.0.1:0", "--data", dir / "open"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("tovelin-sandbox: data directory " + (dir / "open") + ": "))
      << refused.err;
}

TEST(SandboxProgram, ServesOnIPv6LoopbackWithTheBracketedHostAsOrigin) {
  Running sandbox({"--listen", "[::1]:0"});
  // An empty origin means the child could not serve on ::1; Wait reaps it before the test is
  // skipped.
  if (sandbox.origin.empty()) {
    sandbox.child->Wait();
    GTEST_SKIP() << "no IPv6 loopback here: " << sandbox.Log();
  }
  ASSERT_TRUE(sandbox.origin.starts_with("http://[::1]:")) << sandbox.origin;
  auto page = Send("GET", sandbox.origin + "/api/auth/device");
  EXPECT_EQ(page.status, 200);
  // The Host header that curl sends for it, "[::1]:PORT", is the listen address.
  auto control = Send("DELETE", sandbox.origin + kScriptPath);
  EXPECT_EQ(control.status, 204);
  sandbox.child->Kill(SIGTERM);
  EXPECT_EQ(sandbox.child->Wait(), 0);
}

}  // namespace
}  // namespace tovelin::sandbox
