/*
 * Hex and unpadded base64url encoders over raw bytes, plus kernel random bytes that RandomHex
 * turns into hex of twice the length.
 */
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

std::string Base64URLEncode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // (n*4+2)/3 is exactly the unpadded length; for example, 2 bytes give 3 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  // One leftover byte gives 2 characters and two give 3. For example, "ab" (0x61 0x62) makes v =
  // 0x616200, whose top three sextets map to Y, W and I.
  size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    if (left == 2) out += kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

Result<std::string> RandomHex(size_t bytes) {
  Result<std::string> raw = RandomBytes(bytes);
  if (!raw) return raw;
  return HexEncode(*raw);
}

Result<std::string> RandomBytes(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t filled = 0;
  // getrandom can return fewer bytes than asked or be interrupted, so it is called until every
  // byte is filled, retrying on EINTR.
  while (filled < bytes) {
    ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom", "", errno));
    }
    filled += static_cast<size_t>(n);
  }
  return raw;
}

}  // namespace tovelin::platform
