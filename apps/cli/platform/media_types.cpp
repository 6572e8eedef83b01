#include "platform/media_types.h"

#include <iterator>
#include <utility>

#include "platform/fileio.h"
#include "platform/text.h"

namespace tovelin::platform {

std::string mimeTypesPath = "/etc/mime.types";

namespace {

// The types that matter to the client, known even on systems without a mime.types file.
const std::pair<const char*, const char*> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Text sent under a type from the file should still be read as UTF-8, as the built-in text
// types say.
std::string WithTextCharset(std::string type) {
  std::string lower = ToLowerASCII(type);
  if (lower.starts_with("text/") && lower.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

}  // namespace

void parseMimeTypes(std::string_view fileText, std::map<std::string, std::string>& table) {
  while (!fileText.empty()) {
    size_t eol = fileText.find('\n');
    std::string_view line = fileText.substr(0, eol);
    fileText.remove_prefix(eol == std::string_view::npos ? fileText.size() : eol + 1);

    std::string type;
    for (size_t i = 0; i < line.size();) {
      if (IsFieldSpace(line[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < line.size() && !IsFieldSpace(line[end])) ++end;
      std::string_view field = line.substr(i, end - i);
      i = end;
      if (field.starts_with('#')) break;
      if (type.empty()) {
        type = WithTextCharset(std::string(field));
      } else {
        table["." + ToLowerASCII(field)] = type;
      }
    }
  }
}

std::map<std::string, std::string> loadMimeTypes(const std::string& path) {
  std::map<std::string, std::string> table(std::begin(kBuiltIn), std::end(kBuiltIn));
  // Minimal systems and containers often lack the file; the built-in types are enough then.
  if (auto text = ReadFile(path)) parseMimeTypes(*text, table);
  return table;
}

std::string TypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string> table = loadMimeTypes(mimeTypesPath);
  auto it = table.find(ToLowerASCII(ext));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace tovelin::platform
