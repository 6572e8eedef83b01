/*
 * Runs the browser login. It draws a random state and PKCE verifier, starts a loopback server
 * whose handler checks each callback, hands the authorization URL to the caller, waits until a
 * callback, a server failure or the context wakes it, and then exchanges the delivered code at the
 * token endpoint. The handler and the server's task write into a shared mailbox under its mutex
 * and cancel a derived context through its wake function; the login reads the mailbox only once
 * that context is done. OpenBrowser separately checks a URL and spawns xdg-open with null standard
 * streams, reaping it on a detached thread.
 */
#include "client/oauth_browser.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/digest.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/url.h"

// posix_spawn below hands the child the current process environment through this variable.
extern char** environ;

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;

namespace {

// Given to LoopbackServer::Listen as its header limit, after conversion to milliseconds.
constexpr std::chrono::seconds kHeaderLimit{5};
// Only requests to this exact path are served, and the redirect URI is built from it, so the two
// always agree.
constexpr const char* kCallbackPath = "/oauth/callback";

// Every answer carries the same four fixed headers; refusals also get nosniff. A non-empty message
// gains a trailing newline, while an empty one leaves no body at all, as for the 405.
LoopbackAnswer answer(int status, std::string_view message, bool refusal) {
  LoopbackAnswer a;
  a.status = status;
  a.headers = {{"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"},
               {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
               {"Content-Type", "text/plain; charset=utf-8"}};
  if (refusal) a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (!message.empty()) a.body = std::string(message) + "\n";
  return a;
}

LoopbackAnswer refuse(int status, std::string_view message) {
  return answer(status, message, true);
}

// Returns every value for the name in query order, so callers can spot a missing or repeated
// parameter by the count. The pointers point into `query` and are valid only while it lives.
std::vector<const std::string*> valuesOf(const platform::QueryPairs& query, std::string_view name) {
  std::vector<const std::string*> values;
  for (const auto& [key, value] : query) {
    if (key == name) values.push_back(&value);
  }
  return values;
}

// Unequal lengths return at once. Equal lengths go to CRYPTO_memcmp, which compares every byte, so
// the time taken does not depend on where the first difference lies.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What the waiting login receives: the one callback or a failure of the server's task.
struct mailbox {
  // Guards `received` and `serverError`: the handler's delivery, the server's task and the login
  // each lock it before touching them.
  std::mutex mu;
  // Filled by the handler's delivery, which runs at most once because of delivered_.
  std::optional<callback> received;
  // Keeps only the first failure the server reports.
  Error serverError;
  // Cancels the context the login waits on, for either kind of news.
  std::function<void()> wake;
};

}  // namespace

// Each of the 26 random bytes gives one character, so the text is always 26 characters long. A
// failed read of randomness is returned as it came.
Result<std::string> randomText() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Result<std::string> bytes = platform::RandomBytes(26);
  if (!bytes) return bytes;
  std::string text;
  // 256 is a multiple of 32: the low five bits of a uniform byte are uniform.
  for (unsigned char b : *bytes) text += kAlphabet[b & 31];
  return text;
}

// Hashes the verifier and base64url-encodes the 32-byte digest without padding, which gives 43
// characters.
std::string codeChallenge(std::string_view verifier) {
  return platform::Base64URLEncode(platform::Sha256(verifier));
}

// Checks run in this order: path and host, method, query parse, state, issuer, then error versus
// code. Every refusal returns before delivered_ is touched, so only a fully valid callback can use
// up the single delivery. The Host must appear exactly once and equal the bound address string
// byte for byte, so "localhost:port" or another port gets the 404.
LoopbackAnswer callbackHandler::operator()(const LoopbackRequest& request) {
  if (request.path != kCallbackPath || request.hosts.size() != 1 ||
      request.hosts[0] != address_) {
    return refuse(404, "404 page not found");
  }
  // The 405 has no body and no nosniff header.
  if (request.method != "GET") return answer(405, "", false);
  // A target with no '?' parses as an empty query, which then fails the state check.
  size_t mark = request.target.find('?');
  Result<platform::QueryPairs> query = platform::ParseQuery(
      mark == std::string::npos ? std::string_view() : std::string_view(request.target).substr(mark + 1));
  // A query that does not parse, such as one with a bad escape or a ';' separator, gets the same
  // message as a wrong state.
  if (!query) return refuse(400, "Invalid OAuth state. Return to the authorization page.");
  auto states = valuesOf(*query, "state");
  // Exactly one state value is allowed, and it must match the login's state in constant time.
  if (states.size() != 1 || !constantTimeEqual(*states[0], state_)) {
    return refuse(400, "Invalid OAuth state. Return to the authorization page.");
  }
  auto issuers = valuesOf(*query, "iss");
  // An absent iss is accepted. A present one must appear once and equal, byte for byte, the issuer
  // string given to LoginBrowser.
  if (!issuers.empty() && (issuers.size() != 1 || *issuers[0] != issuer_)) {
    return refuse(400, "Invalid OAuth issuer.");
  }
  callback outcome;
  auto errorsGiven = valuesOf(*query, "error");
  auto codes = valuesOf(*query, "code");
  if (!errorsGiven.empty()) {
    // An error must be single and non-empty, and must come without any code.
    if (errorsGiven.size() != 1 || !codes.empty() || errorsGiven[0]->empty()) {
      return refuse(400, "Invalid OAuth response.");
    }
    // Only the error code is kept: any error_description is dropped, and status 0 marks the
    // refusal as coming from the browser callback.
    outcome.err = errors::Make<OAuthError>(*errorsGiven[0], "", 0);
  } else {
    // Zero codes, several codes or an empty one all get the same refusal.
    if (codes.size() != 1 || codes[0]->empty()) return refuse(400, "Missing authorization code.");
    outcome.code = *codes[0];
  }
  // exchange sets the flag and returns its old value in one step. Of several valid callbacks, only
  // the first passes; each later one gets 409.
  if (delivered_.exchange(true)) return refuse(409, "Authorization already received.");
  LoopbackAnswer received = answer(
      200, "Authorization received. You may close this tab and return to the terminal.", false);
  // Delivery runs after the 200 answer is written, so the browser gets its page before the waiting
  // login is woken.
  received.afterWrite = [this, outcome = std::move(outcome)]() mutable {
    deliver_(std::move(outcome));
  };
  return received;
}

Result<TokenResponse> LoginBrowser(const platform::Context& ctx, std::string_view issuer,
                                   const std::function<Error(const std::string&)>& onURL,
                                   const Config& cfg) {
  if (Error err = validateOAuthConfig(cfg)) return Fail(err);

  // The mailbox is shared with the handler and the server callback, and the shared pointer keeps
  // it alive as long as any of them holds it.
  auto box = std::make_shared<mailbox>();
  // `woken` ends either when ctx ends or when a callback calls `wake`.
  auto [woken, wake] = platform::WithCancel(ctx);
  box->wake = wake;
  std::string state, verifier;
  // Both state and verifier join two random texts: 52 base32 characters, or 260 random bits, each.
  for (std::string* text : {&state, &verifier}) {
    for (int half = 0; half < 2; ++half) {
      Result<std::string> part = randomText();
      if (!part) return Fail(part.error());
      *text += *part;
    }
  }
  auto handler = std::make_shared<callbackHandler>(state, std::string(issuer), [box](callback c) {
    std::lock_guard<std::mutex> lock(box->mu);
    box->received = std::move(c);
    box->wake();
  });
  auto server = LoopbackServer::Listen(
      [handler](const LoopbackRequest& r) { return (*handler)(r); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kHeaderLimit));
  if (!server) return Fail(errors::Wrap("listen for OAuth callback", server.error()));
  // The address is known only once the server listens, so it is set here, before any URL that
  // names it is handed out.
  handler->SetAddress((*server)->Address());

  const std::string redirectURI = "http://" + (*server)->Address() + kCallbackPath;
  // The map sorts names by bytes, so the URL's parameters always come out in this alphabetical
  // order, however they are written here.
  const OAuthForm query = {{"client_id", {cfg.ClientID}},
                           {"code_challenge", {codeChallenge(verifier)}},
                           {"code_challenge_method", {"S256"}},
                           {"prompt", {"consent"}},
                           {"redirect_uri", {redirectURI}},
                           {"resource", {cfg.BaseURL}},
                           {"response_type", {"code"}},
                           {"scope", {oauthScope}},
                           {"state", {state}}};
  // The issuer is used as given here, whereas tokenEndpoint trims white space and a trailing "/".
  const std::string url = std::string(issuer) + "/oauth2/authorize?" + encodeForm(query);

  (*server)->Serve([box](Error err) {
    // Only the first server error is stored, but each one wakes the login.
    std::lock_guard<std::mutex> lock(box->mu);
    if (!box->serverError) box->serverError = err;
    box->wake();
  });
  // onURL runs after Serve has started, so a browser opened from it finds the server answering. An
  // error from onURL ends the login without waiting.
  if (Error err = onURL(url)) return Fail(err);

  while (!woken.Done()) woken.WaitUntil(platform::Clock::now() + std::chrono::hours(1));
  // Reached once `woken` is done. The mailbox decides the outcome in this order: a delivered
  // callback, then a server failure, and otherwise the context's own error.
  std::string code;
  {
    std::lock_guard<std::mutex> lock(box->mu);
    // A delivered callback wins even if a server error or the end of ctx arrived at the same time.
    if (box->received) {
      if (box->received->err) return Fail(box->received->err);
      code = box->received->code;
    } else if (box->serverError) {
      return Fail(errors::Wrap("OAuth callback server", box->serverError));
    } else {
      return Fail(ctx.Err());
    }
  }

  TokenResponse token;
  // The code, the same redirect URI and the verifier behind the URL's challenge; the map sends
  // them in name order, starting with client_id.
  const OAuthForm form = {{"grant_type", {"authorization_code"}},
                          {"client_id", {cfg.ClientID}},
                          {"code", {code}},
                          {"redirect_uri", {redirectURI}},
                          {"code_verifier", {verifier}},
                          {"resource", {cfg.BaseURL}}};
  // The exchange uses ctx rather than `woken`, which is already done by this point.
  if (Error err = postOAuthForm(ctx, tokenEndpoint(issuer), form, token.Fields())) {
    return Fail(err);
  }
  if (Error err = validateToken(token)) return Fail(err);
  return token;
}

Error OpenBrowser(const std::string& url) {
  Result<platform::URL> parsed = platform::ParseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
      parsed->host.empty() || parsed->hasUserInfo) {
    return errors::New("browser URL must be an HTTP(S) URL without credentials");
  }
  // LookPath gives an empty path when nothing is found; that becomes "exec xdg-open: no such file
  // or directory".
  const std::string program = platform::LookPath("xdg-open");
  if (program.empty()) return platform::SysError("exec", "xdg-open", ENOENT);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 are reopened on /dev/null in the child, stdin read-only and the others
  // write-only, so the opener neither reads nor writes the terminal.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  platform::InitChildAttributes(&attr, /*ownGroup=*/false);
  // The URL goes to xdg-open as a single argument with no shell in between, so characters a shell
  // would interpret stay plain text. The const_casts meet posix_spawn's char* const[] parameter.
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  // Both objects are destroyed whatever posix_spawn returned.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return platform::SysError("exec", "xdg-open", rc);
  // The detached thread waits for the child so it does not linger as a zombie, retrying when
  // interrupted, while OpenBrowser returns at once.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

}  // namespace tovelin::client
