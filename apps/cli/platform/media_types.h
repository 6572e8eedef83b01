// Media types by file-name extension: a small built-in table, extended by the system's
// mime.types file. The file is read once, at the first lookup, never at start-up, so that a
// program that looks nothing up never touches it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tovelin::platform {

// The media type for an extension with its leading dot (".png"), compared in lower case;
// text types carry "; charset=utf-8". "" when the extension is unknown.
std::string TypeByExtension(std::string_view ext);

// The mime.types file that extends the built-in table; read at the first lookup, so that tests
// can point it elsewhere before that.
extern std::string mimeTypesPath;

// Adds the entries of a mime.types text to table, keyed by lower-cased ".ext": each line is a
// type followed by its extensions, '#' starts a comment. An entry replaces an earlier one for
// the same extension; a text type without a charset gets "; charset=utf-8".
void parseMimeTypes(std::string_view fileText, std::map<std::string, std::string>& table);

// The built-in table extended by the file at path; a file that cannot be read adds nothing.
std::map<std::string, std::string> loadMimeTypes(const std::string& path);

}  // namespace tovelin::platform
