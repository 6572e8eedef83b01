// The sandbox's OAuth 2.0 authorization server for public clients: the authorization-code
// grant with PKCE (S256 only) and a consent page, the device grant (RFC 8628), refresh with
// rotation, revocation (RFC 7009) and introspection (RFC 7662), all under the issuer
// ORIGIN/api/auth, for the one resource ORIGIN. Everything lives in memory behind one mutex
// and is gone when the process ends.
//
// Every sign-in belongs to the one account that the sandbox holds. Deleting it ends every
// token and authorization code at once; later sign-ins start the account afresh.
//
// Refusals follow the OAuth error form: {"error", "error_description"}, status 400, or 401
// for invalid_client. Redirect URIs are loopback only (http, a literal loopback IP, an
// explicit port), since the only client is a command-line program on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sandbox/form.h"
#include "sandbox/listen_address.h"
#include "sandbox/reply.h"
#include "sandbox/routes.h"

namespace tovelin::sandbox {

using SystemTime = std::chrono::system_clock::time_point;

enum class Approval {
  kManual,  // a person approves on the consent and device pages
  kAuto,    // every authorization is approved the moment it is asked for
};

struct Options {
  ListenAddress listen;  // the bound address, real port included: the origin and issuer
  Approval approval = Approval::kManual;
  std::chrono::seconds accessTTL{3600};
  std::chrono::seconds deviceInterval{5};
  std::chrono::seconds deviceTTL{600};
  std::vector<std::string> clientIDs{"lumora-tovelin-cli"};
  // Where documents are kept across restarts; "" for a temporary directory that goes when the
  // sandbox does.
  std::string dataDir;
  // The clock every lifetime is measured by; tests move it instead of sleeping.
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
};

class AuthServer {
 public:
  explicit AuthServer(Options options);

  // Adds every endpoint under /api/auth. The server must stop before this object goes.
  void Register(Routes& routes);

  std::string Origin() const { return origin_; }
  std::string Issuer() const { return origin_ + "/api/auth"; }

  enum class Access {
    kLive,            // issued here, neither expired by the clock nor revoked
    kUnknown,         // never issued, expired, revoked or rotated away
    kAccountDeleted,  // issued before the account was deleted
  };
  // What a bearer access token presented to the document API is.
  Access CheckAccess(const std::string& token);

  // Ends every access and refresh token and every issued authorization code; the access tokens
  // that were issued until now answer kAccountDeleted from then on.
  void DeleteAccount();

 private:
  struct AccessToken {
    std::string clientID;
    SystemTime expiry;
    uint64_t grant;  // the authorization it belongs to, shared with its refresh token
  };
  struct RefreshToken {
    std::string clientID;
    uint64_t grant;
  };
  struct AuthorizationCode {
    std::string clientID;
    std::string redirectURI;
    std::string challenge;
    SystemTime expiry;
  };
  // A checked authorization request, kept while the consent page waits for a decision.
  struct AuthorizeRequest {
    std::string clientID;
    std::string redirectURI;
    std::string challenge;
    std::string state;
    bool hasState = false;
  };
  struct PendingConsent {
    AuthorizeRequest request;
    SystemTime expiry;
  };
  struct DeviceCode {
    enum class Status { kPending, kApproved, kDenied };
    std::string clientID;
    std::string userCode;
    SystemTime expiry;
    std::chrono::seconds interval;
    std::optional<SystemTime> lastPoll;
    Status status = Status::kPending;
  };
  struct Tokens {
    std::string access;
    std::string refresh;
  };

  Reply deviceCode(const httplib::Request& req);
  Reply devicePage(const httplib::Request& req);
  Reply deviceDecision(const httplib::Request& req);
  Reply token(const httplib::Request& req);
  Reply revoke(const httplib::Request& req);
  Reply introspect(const httplib::Request& req);
  Reply authorize(const httplib::Request& req);
  Reply authorizeDecision(const httplib::Request& req);

  // The grants, called with mu_ held and a form whose client is known.
  Reply authorizationCodeGrant(const Form& form, const std::string& clientID);
  Reply refreshTokenGrant(const Form& form, const std::string& clientID);
  Reply deviceCodeGrant(const Form& form, const std::string& clientID);

  // A new access and refresh token for the grant, recorded; with mu_ held.
  platform::Result<Tokens> issue(const std::string& clientID, uint64_t grant);
  Reply tokenAnswer(const Tokens& tokens) const;
  // The redirect that completes an authorization request with a fresh code; with mu_ held.
  Reply approve(const AuthorizeRequest& request);
  Reply redirectError(const AuthorizeRequest& request, const std::string& error) const;
  bool knownClient(const std::string& clientID) const;

  const Options options_;
  const std::string origin_;

  std::mutex mu_;
  uint64_t nextGrant_ = 1;
  std::map<std::string, AccessToken> accessTokens_;
  std::map<std::string, RefreshToken> refreshTokens_;
  std::map<std::string, AuthorizationCode> codes_;
  std::map<std::string, PendingConsent> consents_;
  std::map<std::string, DeviceCode> deviceCodes_;
  std::map<std::string, std::string> userCodes_;  // normalised user code to device code
  std::set<std::string> deletedAccountTokens_;
};

}  // namespace tovelin::sandbox
