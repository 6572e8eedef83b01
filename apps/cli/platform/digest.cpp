/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest, and gives its hex form by encoding those
 * raw bytes.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include "platform/random.h"

namespace tovelin::platform {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // Uses len, which is 32 for SHA-256, not the whole EVP_MAX_MD_SIZE buffer.
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

}  // namespace tovelin::platform
