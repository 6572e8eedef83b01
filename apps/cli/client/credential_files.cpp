/*
 * Keeps each credential entry as one private file under the configuration directory. The "file"
 * backend stores the value as given in credentials/file/<entry>.json. The "systemd-creds" backend
 * stores what systemd-creds encrypt printed in credentials/systemd-creds/<entry>.cred.
 * newFileCredentialStore checks for the tool and creates the directories. Get, Set and Delete map
 * the entry to its path and enforce size limits, and for systemd-creds they pass the bytes through
 * the replaceable systemdCredsRunner.
 */
#include "client/credential_files.h"

#include <chrono>

#include "platform/process.h"
#include "privatefile/privatefile.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Fail;

namespace {

const Error kErrNoSystemdCreds = errors::New(
    "systemd-creds is unavailable; use --credential-store file for a dependency-free headless "
    "setup");
const Error kErrSystemdCredsFailed = errors::New(
    "systemd-creds failed; user-scoped host-key encryption and noninteractive decryption must "
    "be available (systemd 256 or newer)");

bool isSystemdCreds(const std::string& backend) { return backend == "systemd-creds"; }

}  // namespace

Result<std::string> runSystemdCreds(const std::string& action, const std::string& entry,
                                    const std::string& input) {
  platform::ProcessSpec spec;
  // The entry is given as --name, so a sealed file decrypts only under the same entry name; the
  // two "-" arguments make the tool read standard input and write standard output.
  if (action == "encrypt") {
    spec.argv = {"systemd-creds",   "encrypt", "--user", "--name=" + entry,
                 "--with-key=host", "-",       "-"};
  } else {
    spec.argv = {"systemd-creds", "decrypt", "--user", "--name=" + entry, "-", "-"};
  }
  spec.input = input;
  // A deadline of its own, whatever the caller allows: a tool that waits for an answer nobody
  // gives (an authentication prompt, say) must not hold the command or the hook forever.
  spec.timeout = std::chrono::seconds(10);
  spec.outputLimit = kMaxSystemdCredsOutput;
  Result<platform::ProcessOutput> run = platform::RunProcess(spec);
  // A failure to start, a timeout and a non-zero exit all give one message; too much output is
  // reported only when the tool otherwise succeeded.
  if (!run || run->timedOut || run->exitStatus != 0) return Fail(kErrSystemdCredsFailed);
  if (run->outputExceeded) {
    return Fail(errors::New("systemd-creds output exceeded credential size limit"));
  }
  return std::move(run->out);
}

std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>
    systemdCredsRunner = runSystemdCreds;

Result<std::unique_ptr<credentialStore>> newFileCredentialStore(const std::string& backend) {
  // The tool is looked up before any directory is made, so its absence leaves nothing on disk.
  if (isSystemdCreds(backend) && platform::LookPath("systemd-creds").empty()) {
    return Fail(kErrNoSystemdCreds);
  }
  Result<std::string> dir = configDir();
  if (!dir) return Fail(dir.error());
  std::string path = *dir;
  // Ensures each level in turn, for example <dir>, then <dir>/credentials, then
  // <dir>/credentials/file, so every level gets EnsureDir's private mode.
  for (const std::string& part : {std::string(), std::string("/credentials"), "/" + backend}) {
    path += part;
    if (Error err = privatefile::EnsureDir(path)) return Fail(err);
  }
  return std::unique_ptr<credentialStore>(new fileCredentialStore(path, backend));
}

Result<std::string> fileCredentialStore::path(const std::string& entry) const {
  // Refusing empty names and any '/', '\\' or '.' keeps the file inside the directory with the
  // suffix as its only dot, so "..", "a/b" and "a.json" all fail.
  if (entry.empty() || entry.find_first_of("/\\.") != std::string::npos) {
    return Fail(errors::New("invalid credential entry"));
  }
  return directory + "/" + entry + (isSystemdCreds(backend) ? ".cred" : ".json");
}

Result<std::string> fileCredentialStore::Get(const std::string& entry) {
  Result<std::string> file = path(entry);
  if (!file) return file;
  Result<std::string> data = privatefile::Read(*file);
  if (!data) {
    if (platform::IsNotExist(data.error())) return Fail(ErrCredentialNotFound);
    return data;
  }
  // The stored size is checked before any decryption: 131072 bytes pass, 131073 fail.
  if (data->size() > kMaxCredentialFile) return Fail(errors::New("credential file is too large"));
  if (isSystemdCreds(backend)) return systemdCredsRunner("decrypt", entry, *data);
  return data;
}

Error fileCredentialStore::Set(const std::string& entry, const std::string& value) {
  Result<std::string> file = path(entry);
  if (!file) return file.error();
  // Checked before encrypting or writing, so an over-long value never runs the tool and leaves the
  // old file.
  if (value.size() > kMaxCredentialValue) {
    return errors::New("credential exceeds storage size limit");
  }
  std::string bytes = value;
  if (isSystemdCreds(backend)) {
    Result<std::string> sealed = systemdCredsRunner("encrypt", entry, value);
    if (!sealed) return sealed.error();
    bytes = std::move(*sealed);
  }
  if (Error err = privatefile::Write(*file, bytes)) {
    return errors::Wrap("write private credential file", err);
  }
  return Error();
}

Error fileCredentialStore::Delete(const std::string& entry) {
  Result<std::string> file = path(entry);
  if (!file) return file.error();
  Error err = privatefile::Remove(*file);
  // A missing file maps to ErrCredentialNotFound, as in Get.
  if (platform::IsNotExist(err)) return ErrCredentialNotFound;
  return err;
}

}  // namespace tovelin::client
