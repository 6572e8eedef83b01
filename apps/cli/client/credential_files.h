// Credential entries as private files: plain ("file") or encrypted with the host key by
// systemd-creds ("systemd-creds").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/credential_store.h"

namespace tovelin::client {

inline constexpr size_t kMaxCredentialValue = 65536;
inline constexpr size_t kMaxCredentialFile = 131072;
inline constexpr size_t kMaxSystemdCredsOutput = 131072;

class fileCredentialStore : public credentialStore {
 public:
  fileCredentialStore(std::string directory, std::string backend)
      : directory(std::move(directory)), backend(std::move(backend)) {}
  Error Delete(const std::string& entry) override;
  Result<std::string> Get(const std::string& entry) override;
  Error Set(const std::string& entry, const std::string& value) override;

  std::string directory;
  std::string backend;

 private:
  Result<std::string> path(const std::string& entry) const;
};

// Prepares the backend's directory under the configuration directory.
Result<std::unique_ptr<credentialStore>> newFileCredentialStore(const std::string& backend);

// Runs systemd-creds "encrypt" or "decrypt" for an entry; replaceable.
extern std::function<Result<std::string>(const std::string& action, const std::string& entry,
                                         const std::string& input)>
    systemdCredsRunner;
Result<std::string> runSystemdCreds(const std::string& action, const std::string& entry,
                                    const std::string& input);

}  // namespace tovelin::client
