// Text helpers shared by the modules: Unicode white-space trimming, quoting for messages, and
// UTF-8 repair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovelin::platform {

// Removes leading and trailing Unicode white space (the Unicode White_Space property for
// Latin-1 and the space separators, line and paragraph separators above it).
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);
// The pieces of s between runs of that white space, empty ones dropped.
std::vector<std::string_view> Fields(std::string_view s);

// Double-quoted with backslash escapes for quotes, backslashes and non-printable characters;
// invalid UTF-8 bytes appear as \xHH.
std::string Quote(std::string_view s);

// "[a b c]": the list in square brackets, items separated by single blanks.
std::string BracketList(const std::vector<std::string>& items);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte.
struct Rune {
  int code;
  size_t size;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, int code);

// The two-character escape shared by quoted messages and JSON strings (for '"', '\\', '\b',
// '\f', '\n', '\r' and '\t'), or nullptr.
const char* ShortEscape(int code);

// The shortest path lexically equal to path: no file system access, so symbolic links are not
// followed and the private-file checks see the path the user gave. "." and empty elements
// go, ".." eats the element before it, nothing climbs above the root, and "" gives ".".
std::string CleanPath(std::string_view path);

bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

}  // namespace tovelin::platform
