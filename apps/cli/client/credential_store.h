// Where tokens are kept: one opaque text value per named entry, in the desktop keyring ("os"),
// in systemd-creds-encrypted files ("systemd-creds") or in owner-only plain files ("file").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/config.h"

namespace tovelin::client {

// Every store reports a missing entry with this one value: "secret not found in keyring".
extern const Error ErrCredentialNotFound;

class credentialStore {
 public:
  virtual ~credentialStore() = default;
  virtual Error Delete(const std::string& entry) = 0;
  virtual Result<std::string> Get(const std::string& entry) = 0;
  virtual Error Set(const std::string& entry, const std::string& value) = 0;
};

inline constexpr const char* kKeyringService = "lumora-tovelin-cli";

// The store that the record names (its name as it stands; empty means "os").
Result<std::unique_ptr<credentialStore>> storeFor(const Config& cfg);

// SHA-256 of issuer, base URL and client ID, as 64 lower-case hexadecimal digits: one entry
// per service origin and client ID, whatever the store.
std::string credentialAccount(const Config& cfg);

// Words a store failure so that it tells the user what to do next.
Error credentialStoreError(std::string_view action, Error cause, const Config& cfg);

// The desktop keyring through the Secret Service; there is no fallback to files.
class osCredentialStore : public credentialStore {
 public:
  Error Delete(const std::string& entry) override;
  Result<std::string> Get(const std::string& entry) override;
  Error Set(const std::string& entry, const std::string& value) override;
};

// The keyring calls by service name and account, replaceable.
struct KeyringOps {
  std::function<Result<std::string>(const std::string& service, const std::string& account)> get;
  std::function<Error(const std::string& service, const std::string& account,
                      const std::string& value)>
      set;
  std::function<Error(const std::string& service, const std::string& account)> del;
};
extern KeyringOps keyring;

}  // namespace tovelin::client
