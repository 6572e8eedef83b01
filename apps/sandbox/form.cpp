#include "sandbox/form.h"

#include <set>

#include "platform/text.h"

namespace tovelin::sandbox {

namespace errors = platform::errors;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

platform::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return platform::Fail(errors::New("invalid escape in form data"));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string Form::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return "";
}

bool Form::Has(std::string_view name) const {
  for (const auto& pair : pairs) {
    if (pair.first == name) return true;
  }
  return false;
}

std::string Form::Repeated() const {
  std::set<std::string_view> seen;
  for (const auto& pair : pairs) {
    if (!seen.insert(pair.first).second) return pair.first;
  }
  return "";
}

platform::Result<Form> ParseForm(std::string_view text) {
  Form form;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto name = unescape(piece.substr(0, eq));
    if (!name) return platform::Fail(name.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value) return platform::Fail(value.error());
    form.pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return form;
}

bool IsFormContentType(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return platform::EqualFoldASCII(platform::TrimSpace(media), "application/x-www-form-urlencoded");
}

}  // namespace tovelin::sandbox
