#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tovelin::platform {

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom", "", errno));
    }
    filled += static_cast<size_t>(n);
  }
  return HexEncode(raw);
}

}  // namespace tovelin::platform
