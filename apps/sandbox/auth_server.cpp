/*
 * Implements an OAuth authorization server for the sandbox. It offers the device flow, the
 * authorization-code flow with S256 PKCE, refresh-token rotation, revocation, introspection and an
 * account whose deletion withdraws its tokens. Register binds each route to a member handler. All
 * state lives in maps guarded by mu_: device codes with their user codes, pending consents,
 * authorization codes, and access and refresh tokens. The device flow runs deviceCode, then
 * deviceDecision in the browser, then polling of token. The code flow runs authorize, then
 * authorizeDecision or automatic approval, then approve's redirect, then token. Every issued pair
 * carries a grant number, and refreshes reuse it, so revoking a refresh token also removes the
 * access tokens of the same grant.
 */
#include "sandbox/auth_server.h"

#include <expected>
#include <string_view>

#include "platform/digest.h"
#include "platform/json.h"
#include "platform/random.h"
#include "platform/url.h"
#include "sandbox/pages.h"

namespace tovelin::sandbox {

namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

// Every token answer and every introspection reports this full scope, whatever subset the client
// asked for; the requested scope is only checked against these two names.
constexpr const char* kGrantedScope = "offline_access tovelin.upload";
constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Authorization codes live 60 seconds from approve, consents wait 10 minutes for a decision, and
// each too-early device poll lengthens that code's interval by 5 seconds.
constexpr auto kCodeLifetime = 60s;
constexpr auto kConsentLifetime = 10min;
constexpr auto kSlowDownStep = 5s;
// Consonants only, so that no word, rude or otherwise, turns up in a user code.
constexpr std::string_view kUserCodeLetters = "BCDFGHJKLMNPQRSTVWXZ";

// 32 bytes from the kernel's random source: every token, code and request ID.
platform::Result<std::string> newSecret() { return platform::RandomHex(32); }

// Expects lowercase hex of even length, as RandomHex and Sha256Hex produce; "0aff" becomes the
// bytes 0x0a and 0xff, and a lone trailing digit is ignored.
std::string hexDecode(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return out;
}

// Unpadded base64url: bits collect in buffer and leave six at a time. A 32-byte digest is 256
// bits, which gives 42 full characters plus 4 leftover bits, so 43 characters in all.
std::string base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  // The leftover bits are shifted up and filled with zero bits to make the last character.
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

// BASE64URL(SHA-256(verifier)) without padding, the S256 code challenge.
std::string s256(std::string_view verifier) {
  // Sha256Hex answers in hex, so the digest is turned back into raw bytes before encoding;
  // otherwise the challenge would encode the hex text.
  return base64URL(hexDecode(platform::Sha256Hex(verifier)));
}

// Once the lengths match, every byte is compared with no early exit, so the time taken does not
// show where the first difference lies.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validChallenge(std::string_view s) {
  // 43 is the length s256 always produces, so any other length can never match a verifier.
  if (s.size() != 43) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool validVerifier(std::string_view s) {
  // 43 to 128 characters from letters, digits and "-._~"; checked before hashing so a malformed
  // verifier is refused outright.
  if (s.size() < 43 || s.size() > 128) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

// Any subset of the two scopes this service knows, space separated.
bool validScope(std::string_view scope) {
  // Splits on single spaces, so empty items from leading, trailing or doubled spaces are skipped;
  // an empty scope passes, and "offline_access  tovelin.upload" passes too.
  while (!scope.empty()) {
    size_t space = scope.find(' ');
    std::string_view item = scope.substr(0, space);
    if (!item.empty() && item != "offline_access" && item != "tovelin.upload") return false;
    scope = space == std::string_view::npos ? std::string_view() : scope.substr(space + 1);
  }
  return true;
}

// Rejection sampling: each round draws 16 random bytes and keeps only those below 240, so a round
// can yield fewer than 8 letters and the loop draws again until 8 are found.
platform::Result<std::string> newUserCode() {
  std::string code;
  while (code.size() < 8) {
    auto hex = platform::RandomHex(16);
    if (!hex) return platform::Fail(hex.error());
    for (unsigned char byte : hexDecode(*hex)) {
      // 240 is the largest multiple of 20 in a byte: below it every letter is equally likely.
      if (byte < 240 && code.size() < 8) code += kUserCodeLetters[byte % kUserCodeLetters.size()];
    }
  }
  return code;
}

// Upper case without "-" and blanks, the form in which user codes are compared.
std::string normaliseUserCode(std::string_view s) {
  // Turns "bcdf-ghjk" into "BCDFGHJK", the form newUserCode produces and userCodes_ is keyed by.
  std::string out;
  for (char c : s) {
    if (c == '-' || c == ' ') continue;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Every JSON answer forbids caching, because answers can carry tokens and codes.
Reply jsonReply(int status, std::string body) {
  return Reply{status,
               {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}},
               "application/json",
               std::move(body)};
}

Reply oauthError(const std::string& code, const std::string& description) {
  json::Writer w;
  w.BeginObject().Member("error", code).Member("error_description", description).EndObject();
  // invalid_client is answered with 401; every other OAuth error is answered with 400.
  return jsonReply(code == "invalid_client" ? 401 : 400, w.str());
}

// Used only where the random source failed to give a token, code or ID.
Reply serverError() {
  json::Writer w;
  w.BeginObject()
      .Member("error", "server_error")
      .Member("error_description", "no random bytes")
      .EndObject();
  return jsonReply(500, w.str());
}

platform::Result<Form> readForm(const httplib::Request& req) {
  // The content type is checked before parsing, so a body in any other encoding is refused without
  // being read.
  if (!IsFormContentType(req.get_header_value("Content-Type"))) {
    return platform::Fail(
        platform::errors::New("the body must be application/x-www-form-urlencoded"));
  }
  return ParseForm(req.body);
}

platform::Result<Form> readQuery(const httplib::Request& req) {
  // The query is everything after the first "?"; a target without one yields an empty form rather
  // than an error.
  size_t q = req.target.find('?');
  return ParseForm(q == std::string::npos ? std::string_view()
                                          : std::string_view(req.target).substr(q + 1));
}

// The form of an OAuth post, or the refusal to answer instead.
std::expected<Form, Reply> oauthForm(const httplib::Request& req) {
  // Repeated returns a name when a parameter occurs more than once; that request is refused and
  // the answer names the parameter.
  auto form = readForm(req);
  if (!form) return std::unexpected(oauthError("invalid_request", form.error().Message()));
  if (std::string name = form->Repeated(); !name.empty()) {
    return std::unexpected(oauthError("invalid_request", name + " is given more than once"));
  }
  return std::move(*form);
}

// http, a literal loopback IP, an explicit port and a path; no user information, no fragment.
bool validRedirectURI(const std::string& uri) {
  // Opaque URIs, user information and fragments are refused, as is any host that is not a literal
  // loopback address.
  auto u = platform::ParseURL(uri);
  if (!u || u->scheme != "http" || u->opaque || u->hasUserInfo || u->hasFragment) return false;
  if (!IsLoopbackLiteral(u->host) || u->port.empty() || u->port.size() > 5) return false;
  // The port is at most five characters and then range-checked: "70000" passes the length test but
  // fails the range.
  int port = std::stoi(u->port);
  return port >= 1 && port <= 65535 && u->path.starts_with("/");
}

// What the consent page's form-action must also allow, since the decision answers with a
// redirect there. CSP source expressions cannot name an IPv6 literal, hence the scheme alone.
std::string redirectOrigin(const std::string& uri) {
  auto u = platform::ParseURL(uri);
  if (!u) return "";
  if (u->host.find(':') != std::string::npos) return "http:";
  return "http://" + u->host + ":" + u->port;
}

std::string withQuery(std::string uri,
                      const std::vector<std::pair<std::string, std::string>>& params) {
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  if (uri.ends_with("?") || uri.ends_with("&")) sep = '\0';
  for (const auto& [name, value] : params) {
    if (sep != '\0') uri += sep;
    uri += platform::QueryEscape(name) + "=" + platform::QueryEscape(value);
    sep = '&';
  }
  return uri;
}

// A 302 with an empty body; the browser follows Location back to the client's loopback listener.
Reply redirectTo(std::string location) {
  return Reply{302, {{"Location", std::move(location)}, {"Cache-Control", "no-store"}}, "", ""};
}

// Whole seconds since the epoch, the form of the exp member in introspection.
int64_t unixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// origin_ is computed once and is the only resource value that any endpoint accepts.
AuthServer::AuthServer(Options options)
    : options_(std::move(options)), origin_(options_.listen.Origin()) {}

void AuthServer::Register(Routes& routes) {
  // Wraps a member-function pointer in a callable that captures this, so the routes hold a pointer
  // to this server and must not outlive it.
  auto bind = [this](Reply (AuthServer::*method)(const httplib::Request&)) {
    return [this, method](const httplib::Request& req) { return (this->*method)(req); };
  };
  routes.Post("/api/auth/device/code", bind(&AuthServer::deviceCode))
      .Get("/api/auth/device", bind(&AuthServer::devicePage))
      .Post("/api/auth/device", bind(&AuthServer::deviceDecision))
      .Post("/api/auth/oauth2/token", bind(&AuthServer::token))
      .Post("/api/auth/oauth2/revoke", bind(&AuthServer::revoke))
      .Post("/api/auth/oauth2/introspect", bind(&AuthServer::introspect))
      .Get("/api/auth/oauth2/authorize", bind(&AuthServer::authorize))
      .Post("/api/auth/oauth2/authorize/decision", bind(&AuthServer::authorizeDecision));
}

// A linear scan of the configured client IDs; an empty list knows no client.
bool AuthServer::knownClient(const std::string& clientID) const {
  for (const std::string& id : options_.clientIDs) {
    if (id == clientID) return true;
  }
  return false;
}

// Device authorization -------------------------------------------------------------------------

Reply AuthServer::deviceCode(const httplib::Request& req) {
  // Checks run in order: missing parameters, unknown client, wrong resource, then unknown scope,
  // and the first failure decides the error.
  auto form = oauthForm(req);
  if (!form) return form.error();
  std::string clientID = form->Get("client_id");
  std::string resource = form->Get("resource");
  if (clientID.empty() || resource.empty()) {
    return oauthError("invalid_request", "client_id and resource are required");
  }
  if (!knownClient(clientID)) return oauthError("invalid_client", "unknown client");
  if (resource != origin_) return oauthError("invalid_target", "unknown resource");
  if (!validScope(form->Get("scope"))) return oauthError("invalid_scope", "unknown scope");

  // The device code is drawn before locking. The user code is drawn under the lock, because its
  // uniqueness check reads userCodes_.
  auto device = newSecret();
  if (!device) return serverError();
  std::lock_guard<std::mutex> lock(mu_);
  std::string userCode;
  // Draws again while the user code is already mapped, so two live device codes never share one.
  do {
    auto code = newUserCode();
    if (!code) return serverError();
    userCode = std::move(*code);
  } while (userCodes_.contains(userCode));
  // The code starts pending, expires deviceTTL from now, and has no previous poll, so its first
  // poll is never answered with slow_down.
  deviceCodes_[*device] = DeviceCode{clientID,
                                     userCode,
                                     options_.now() + options_.deviceTTL,
                                     options_.deviceInterval,
                                     std::nullopt,
                                     DeviceCode::Status::kPending};
  // The reverse map lets the browser side find the device code from what the user types.
  userCodes_[userCode] = *device;

  // The 8 letters are shown as "BCDF-GHJK"; normaliseUserCode removes the dash again when the user
  // submits it.
  std::string shown = userCode.substr(0, 4) + "-" + userCode.substr(4);
  std::string page = Issuer() + "/device";
  json::Writer w;
  w.BeginObject()
      .Member("device_code", *device)
      .Member("user_code", shown)
      .Member("verification_uri", page)
      .Member("verification_uri_complete", page + "?user_code=" + shown)
      .Key("expires_in")
      .Int(options_.deviceTTL.count())
      .Key("interval")
      .Int(options_.deviceInterval.count())
      .EndObject();
  return jsonReply(200, w.str());
}

Reply AuthServer::devicePage(const httplib::Request& req) {
  auto query = readQuery(req);
  // A malformed query only means the page opens without a prefilled code.
  return DevicePage(query ? query->Get("user_code") : "");
}

Reply AuthServer::deviceDecision(const httplib::Request& req) {
  auto form = readForm(req);
  // Browser form posts are answered with text pages rather than OAuth JSON, so this uses readForm
  // directly instead of oauthForm.
  if (!form || !form->Repeated().empty()) return TextPage(400, "Invalid form.");
  std::string action = form->Get("action");
  if (action != "approve" && action != "deny") return TextPage(400, "Choose Approve or Deny.");

  std::lock_guard<std::mutex> lock(mu_);
  // Normalising lets the user type lower case, or leave out the dash or blanks.
  auto mapped = userCodes_.find(normaliseUserCode(form->Get("user_code")));
  if (mapped == userCodes_.end()) return TextPage(400, "Unknown or expired code.");
  DeviceCode& device = deviceCodes_.at(mapped->second);
  // A decided or expired code can no longer be reached by its user code.
  userCodes_.erase(mapped);
  // Expired codes are never swept from the maps; they are refused here and in deviceCodeGrant when
  // they are used.
  if (options_.now() >= device.expiry || device.status != DeviceCode::Status::kPending) {
    return TextPage(400, "Unknown or expired code.");
  }
  if (action == "approve") {
    device.status = DeviceCode::Status::kApproved;
    return TextPage(200, "Device approved.");
  }
  device.status = DeviceCode::Status::kDenied;
  return TextPage(200, "Device denied.");
}

// Token endpoint -------------------------------------------------------------------------------

Reply AuthServer::token(const httplib::Request& req) {
  auto form = oauthForm(req);
  if (!form) return form.error();
  std::string grantType = form->Get("grant_type");
  std::string clientID = form->Get("client_id");
  if (grantType.empty() || clientID.empty()) {
    return oauthError("invalid_request", "grant_type and client_id are required");
  }
  if (!knownClient(clientID)) return oauthError("invalid_client", "unknown client");

  // One lock covers the whole grant, because every grant reads and changes the shared maps
  // together.
  std::lock_guard<std::mutex> lock(mu_);
  if (grantType == "authorization_code") return authorizationCodeGrant(*form, clientID);
  if (grantType == "refresh_token") return refreshTokenGrant(*form, clientID);
  if (grantType == kDeviceGrantType) return deviceCodeGrant(*form, clientID);
  return oauthError("unsupported_grant_type", "unsupported grant_type");
}

Reply AuthServer::authorizationCodeGrant(const Form& form, const std::string& clientID) {
  std::string code = form.Get("code");
  std::string verifier = form.Get("code_verifier");
  std::string redirectURI = form.Get("redirect_uri");
  std::string resource = form.Get("resource");
  if (code.empty() || verifier.empty() || redirectURI.empty() || resource.empty()) {
    return oauthError("invalid_request",
                      "code, code_verifier, redirect_uri and resource are required");
  }
  // A code presented by another client is refused before removal, so it stays usable by its own
  // client.
  auto it = codes_.find(code);
  if (it == codes_.end()) return oauthError("invalid_grant", "unknown or used authorization code");
  if (it->second.clientID != clientID) {
    return oauthError("invalid_grant", "authorization code of another client");
  }
  // Single use: whatever the outcome from here on, the code is gone.
  AuthorizationCode issued = std::move(it->second);
  codes_.erase(it);
  // Expiry is checked only after removal, so an expired code is gone after one attempt.
  if (options_.now() >= issued.expiry) {
    return oauthError("invalid_grant", "authorization code expired");
  }
  if (redirectURI != issued.redirectURI) {
    return oauthError("invalid_grant", "redirect_uri differs from the authorization request");
  }
  // Either check failing gives the same error, so the answer does not tell a malformed verifier
  // from a wrong one.
  if (!validVerifier(verifier) || !constantTimeEqual(s256(verifier), issued.challenge)) {
    return oauthError("invalid_grant", "code_verifier does not match the code challenge");
  }
  if (resource != origin_) return oauthError("invalid_target", "unknown resource");
  // Each authorization code starts a new grant; the post-increment gives every grant a fresh
  // number.
  auto tokens = issue(clientID, nextGrant_++);
  if (!tokens) return serverError();
  return tokenAnswer(*tokens);
}

Reply AuthServer::refreshTokenGrant(const Form& form, const std::string& clientID) {
  std::string refresh = form.Get("refresh_token");
  std::string resource = form.Get("resource");
  if (refresh.empty() || resource.empty()) {
    return oauthError("invalid_request", "refresh_token and resource are required");
  }
  if (resource != origin_) return oauthError("invalid_target", "unknown resource");
  // Scope is only validated; the answer still carries kGrantedScope.
  if (!validScope(form.Get("scope"))) return oauthError("invalid_scope", "unknown scope");
  auto it = refreshTokens_.find(refresh);
  if (it == refreshTokens_.end()) {
    return oauthError("invalid_grant", "unknown, revoked or rotated refresh token");
  }
  if (it->second.clientID != clientID) {
    return oauthError("invalid_grant", "refresh token of another client");
  }
  // Reuses the grant of the old token, so all tokens from one login share one grant number.
  auto tokens = issue(clientID, it->second.grant);
  if (!tokens) return serverError();
  // The old token is removed only after the new pair exists, so a failure to get random bytes
  // leaves it usable.
  refreshTokens_.erase(it);  // rotated: the old one is dead from now on
  return tokenAnswer(*tokens);
}

Reply AuthServer::deviceCodeGrant(const Form& form, const std::string& clientID) {
  std::string deviceCode = form.Get("device_code");
  std::string resource = form.Get("resource");
  if (deviceCode.empty() || resource.empty()) {
    return oauthError("invalid_request", "device_code and resource are required");
  }
  if (resource != origin_) return oauthError("invalid_target", "unknown resource");
  auto it = deviceCodes_.find(deviceCode);
  // A device code of another client is answered exactly like an unknown one.
  if (it == deviceCodes_.end() || it->second.clientID != clientID) {
    return oauthError("invalid_grant", "unknown device code");
  }
  DeviceCode& device = it->second;
  SystemTime now = options_.now();
  // Expiry is checked before the poll time is recorded.
  if (now >= device.expiry) return oauthError("expired_token", "device code expired");
  std::optional<SystemTime> previous = device.lastPoll;
  device.lastPoll = now;
  // With a 5 second interval, polls at t=0 and t=3 make the second one slow_down and set the
  // interval to 10 seconds, so the next poll must come at least 10 seconds after t=3. The added
  // time is never removed.
  if (previous && now - *previous < device.interval) {
    device.interval += kSlowDownStep;
    return oauthError("slow_down", "polled sooner than the interval");
  }
  // In automatic mode, the first poll that respects the interval approves the code, so no browser
  // step is needed.
  if (options_.approval == Approval::kAuto) device.status = DeviceCode::Status::kApproved;
  switch (device.status) {
    case DeviceCode::Status::kPending:
      return oauthError("authorization_pending", "not approved yet");
    case DeviceCode::Status::kDenied:
      return oauthError("access_denied", "the user denied the request");
    case DeviceCode::Status::kApproved:
      break;
  }
  auto tokens = issue(clientID, nextGrant_++);
  if (!tokens) return serverError();
  // The decision may already have removed this user code, and it may since have been given to a
  // newer device code, so it is erased only if it still maps here.
  if (auto mapped = userCodes_.find(device.userCode);
      mapped != userCodes_.end() && mapped->second == deviceCode) {
    userCodes_.erase(mapped);
  }
  // The device code is used up: a further poll gets invalid_grant.
  deviceCodes_.erase(it);
  return tokenAnswer(*tokens);
}

platform::Result<AuthServer::Tokens> AuthServer::issue(const std::string& clientID,
                                                       uint64_t grant) {
  // Both secrets are drawn before anything is stored, so a failure leaves no half-issued pair.
  auto access = newSecret();
  if (!access) return platform::Fail(access.error());
  auto refresh = newSecret();
  if (!refresh) return platform::Fail(refresh.error());
  // The access token expires accessTTL from now; the refresh token has no expiry and dies only by
  // rotation, revocation or account deletion.
  accessTokens_[*access] = AccessToken{clientID, options_.now() + options_.accessTTL, grant};
  refreshTokens_[*refresh] = RefreshToken{clientID, grant};
  return Tokens{std::move(*access), std::move(*refresh)};
}

// expires_in repeats the configured TTL, which matches the expiry that issue just stored.
Reply AuthServer::tokenAnswer(const Tokens& tokens) const {
  json::Writer w;
  w.BeginObject()
      .Member("access_token", tokens.access)
      .Member("token_type", "Bearer")
      .Key("expires_in")
      .Int(options_.accessTTL.count())
      .Member("refresh_token", tokens.refresh)
      .Member("scope", kGrantedScope)
      .EndObject();
  return jsonReply(200, w.str());
}

// Revocation and introspection -----------------------------------------------------------------

Reply AuthServer::revoke(const httplib::Request& req) {
  auto form = oauthForm(req);
  if (!form) return form.error();
  std::string clientID = form->Get("client_id");
  std::string token = form->Get("token");
  if (clientID.empty() || token.empty()) {
    return oauthError("invalid_request", "client_id and token are required");
  }
  if (!knownClient(clientID)) return oauthError("invalid_client", "unknown client");
  // token_type_hint only speeds up a search that, here, costs nothing either way.
  const Reply revoked{200, {{"Cache-Control", "no-store"}}, "", ""};

  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = accessTokens_.find(token); it != accessTokens_.end()) {
    if (it->second.clientID != clientID) {
      return oauthError("unauthorized_client", "token of another client");
    }
    // Revoking an access token leaves its refresh token, which can still obtain new access tokens.
    accessTokens_.erase(it);
    return revoked;
  }
  if (auto it = refreshTokens_.find(token); it != refreshTokens_.end()) {
    if (it->second.clientID != clientID) {
      return oauthError("unauthorized_client", "token of another client");
    }
    uint64_t grant = it->second.grant;
    refreshTokens_.erase(it);
    // Every access token of the same grant goes with the refresh token, including those issued
    // before earlier rotations.
    std::erase_if(accessTokens_,
                  [grant](const auto& entry) { return entry.second.grant == grant; });
    return revoked;
  }
  return revoked;
}

Reply AuthServer::introspect(const httplib::Request& req) {
  auto form = oauthForm(req);
  if (!form) return form.error();
  std::string token = form->Get("token");
  if (token.empty()) return oauthError("invalid_request", "token is required");

  std::lock_guard<std::mutex> lock(mu_);
  json::Writer w;
  w.BeginObject();
  // An expired access token is not reported as active and, unless the same string is a refresh
  // token, is answered active false.
  if (auto it = accessTokens_.find(token);
      it != accessTokens_.end() && options_.now() < it->second.expiry) {
    w.Key("active")
        .Bool(true)
        .Member("client_id", it->second.clientID)
        .Member("scope", kGrantedScope)
        .Member("token_type", "access_token")
        .Key("exp")
        .Int(unixSeconds(it->second.expiry));
  } else if (auto it = refreshTokens_.find(token); it != refreshTokens_.end()) {
    w.Key("active")
        .Bool(true)
        .Member("client_id", it->second.clientID)
        .Member("scope", kGrantedScope)
        .Member("token_type", "refresh_token");
  } else {
    w.Key("active").Bool(false);
  }
  w.EndObject();
  return jsonReply(200, w.str());
}

// The account ----------------------------------------------------------------------------------

AuthServer::Access AuthServer::CheckAccess(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = accessTokens_.find(token); it != accessTokens_.end()) {
    // Expired tokens stay in the map; they are reported as unknown, not removed.
    return options_.now() < it->second.expiry ? Access::kLive : Access::kUnknown;
  }
  return deletedAccountTokens_.contains(token) ? Access::kAccountDeleted : Access::kUnknown;
}

void AuthServer::DeleteAccount() {
  std::lock_guard<std::mutex> lock(mu_);
  // Every access token is remembered, expired ones included, so CheckAccess can report
  // kAccountDeleted for it afterwards.
  for (const auto& [token, access] : accessTokens_) deletedAccountTokens_.insert(token);
  accessTokens_.clear();
  refreshTokens_.clear();
  // Unredeemed authorization codes go too, so none can be exchanged for tokens of the deleted
  // account.
  codes_.clear();
  // An approved device code would otherwise hand out tokens of the deleted account; pending
  // ones and pending consents belong to nobody yet, and their approval signs in afresh.
  std::erase_if(deviceCodes_, [](const auto& entry) {
    return entry.second.status == DeviceCode::Status::kApproved;
  });
}

// Authorization endpoint -----------------------------------------------------------------------

Reply AuthServer::authorize(const httplib::Request& req) {
  auto query = readQuery(req);
  if (!query) return TextPage(400, "Malformed authorization request.");
  // Repeated names one parameter given more than once, or is empty when there is none.
  std::string repeated = query->Repeated();
  // Until the client and its redirect URI are known to be good, nothing may be sent there.
  std::string clientID = query->Get("client_id");
  // Errors up to the redirect URI check are shown as pages; later ones are sent to the redirect
  // URI as OAuth errors.
  if (clientID.empty() || repeated == "client_id" || !knownClient(clientID)) {
    return TextPage(400, "Unknown client.");
  }
  std::string redirectURI = query->Get("redirect_uri");
  if (repeated == "redirect_uri" || !validRedirectURI(redirectURI)) {
    return TextPage(400,
                    "Invalid redirect_uri: it must be http:// with a loopback IP address, a port "
                    "and a path.");
  }

  // State is echoed only when it was given exactly once; a repeated state is neither trusted nor
  // sent back.
  AuthorizeRequest request{clientID, redirectURI, query->Get("code_challenge"), query->Get("state"),
                           query->Has("state") && repeated != "state"};
  if (!repeated.empty()) return redirectError(request, "invalid_request");
  std::string responseType = query->Get("response_type");
  if (responseType.empty()) return redirectError(request, "invalid_request");
  if (responseType != "code") return redirectError(request, "unsupported_response_type");
  if (query->Get("code_challenge_method") != "S256" || !validChallenge(request.challenge)) {
    return redirectError(request, "invalid_request");
  }
  std::string resource = query->Get("resource");
  if (resource.empty()) return redirectError(request, "invalid_request");
  if (resource != origin_) return redirectError(request, "invalid_target");
  if (!validScope(query->Get("scope"))) return redirectError(request, "invalid_scope");

  std::lock_guard<std::mutex> lock(mu_);
  // Automatic mode skips the consent page and redirects with a code at once.
  if (options_.approval == Approval::kAuto) return approve(request);
  auto id = newSecret();
  if (!id) return TextPage(500, "No random bytes.");
  // The consent is kept under a random ID that the consent page submits back to authorizeDecision.
  consents_[*id] = PendingConsent{request, options_.now() + kConsentLifetime};
  return ConsentPage(clientID, *id, redirectOrigin(redirectURI));
}

Reply AuthServer::authorizeDecision(const httplib::Request& req) {
  auto form = readForm(req);
  if (!form || !form->Repeated().empty()) return TextPage(400, "Invalid form.");
  std::string action = form->Get("action");
  if (action != "approve" && action != "deny") return TextPage(400, "Choose Approve or Deny.");

  std::lock_guard<std::mutex> lock(mu_);
  auto it = consents_.find(form->Get("request_id"));
  if (it == consents_.end()) return TextPage(400, "Unknown or expired authorization request.");
  // Taken out before the expiry check, so each consent can be decided once, even when that one
  // attempt arrives too late.
  PendingConsent pending = std::move(it->second);
  consents_.erase(it);
  if (options_.now() >= pending.expiry) {
    return TextPage(400, "Unknown or expired authorization request.");
  }
  if (action == "deny") return redirectError(pending.request, "access_denied");
  return approve(pending.request);
}

Reply AuthServer::approve(const AuthorizeRequest& request) {
  auto code = newSecret();
  if (!code) return redirectError(request, "server_error");
  // The code is bound to the client, the exact redirect URI and the challenge, which
  // authorizationCodeGrant compares one by one.
  codes_[*code] = AuthorizationCode{request.clientID, request.redirectURI, request.challenge,
                                    options_.now() + kCodeLifetime};
  std::vector<std::pair<std::string, std::string>> params{{"code", *code}};
  if (request.hasState) params.emplace_back("state", request.state);
  // The issuer goes back with the code so the client can check which server answered.
  params.emplace_back("iss", Issuer());
  return redirectTo(withQuery(request.redirectURI, params));
}

Reply AuthServer::redirectError(const AuthorizeRequest& request, const std::string& error) const {
  // Shares approve's parameter order: the result first, then state when given, then iss.
  std::vector<std::pair<std::string, std::string>> params{{"error", error}};
  if (request.hasState) params.emplace_back("state", request.state);
  params.emplace_back("iss", Issuer());
  return redirectTo(withQuery(request.redirectURI, params));
}

}  // namespace tovelin::sandbox
