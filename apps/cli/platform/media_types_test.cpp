/*
 * Tests the mime.types reader on its own, then tables built by loadMimeTypes with and without a
 * file, and finally the process-wide lookup TypeByExtension.
 */
#include "platform/media_types.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/testing.h"

namespace tovelin::platform {
namespace {

TEST(MediaTypes, ParsesMimeTypesText) {
  // Covers a type with no extensions, which adds nothing, and a comment after leading blanks. It
  // also covers a trailing comment on a CRLF line (the CR counts as a field separator, so "nt"
  // does not keep it), a type that already names a charset, and a last line with no newline.
  const std::string text =
      "# MIME types, one per line\n"
      "\n"
      "application/x-lone\n"
      "image/png\tpng  PNG\n"
      "   # indented comment\n"
      "text/x-note\t\tNOTE nt # txt is not listed here\r\n"
      "text/x-old;charset=iso-8859-1 old\n"
      "  application/x-tar tar";
  std::map<std::string, std::string> table;
  parseMimeTypes(text, table);
  const std::map<std::string, std::string> want = {
      {".png", "image/png"},
      {".note", "text/x-note; charset=utf-8"},
      {".nt", "text/x-note; charset=utf-8"},
      {".old", "text/x-old;charset=iso-8859-1"},
      {".tar", "application/x-tar"},
  };
  EXPECT_EQ(table, want);
}

TEST(MediaTypes, FileExtendsAndOverridesBuiltInTable) {
  testing::TempDir dir;
  testing::WriteFile(dir / "mime.types",
                     "application/xml xml\n"
                     "text/x-script js\n"
                     "image/x-portable PNG\n"
                     "application/x-tar tar\n");
  // A path that does not exist leaves just the built-in table.
  const auto builtIn = loadMimeTypes(dir / "missing");
  const auto withFile = loadMimeTypes(dir / "mime.types");
  // File extensions are lower-cased before they replace built-in entries, so "PNG" overrides
  // ".png". Text types from the file gain the UTF-8 charset, and extensions the file does not list
  // keep their built-in types.
  const struct {
    std::string ext, builtIn, withFile;
  } cases[] = {
      {".gif", "image/gif", "image/gif"},
      {".html", "text/html; charset=utf-8", "text/html; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8", "application/xml"},
      {".js", "text/javascript; charset=utf-8", "text/x-script; charset=utf-8"},
      {".png", "image/png", "image/x-portable"},
      {".tar", "", "application/x-tar"},
  };
  const auto lookup = [](const std::map<std::string, std::string>& table, const std::string& ext) {
    auto it = table.find(ext);
    return it == table.end() ? std::string() : it->second;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup(builtIn, c.ext), c.builtIn) << c.ext;
    EXPECT_EQ(lookup(withFile, c.ext), c.withFile) << c.ext;
  }
}

// Holds whichever mime.types the process found, as every such file agrees on these.
TEST(MediaTypes, LookupIgnoresLetterCase) {
  const std::pair<std::string, std::string> cases[] = {
      {".png", "image/png"}, {".PNG", "image/png"}, {".JpG", "image/jpeg"},
      {".nope", ""},         {"png", ""},           {"", ""},
  };
  // The argument's case is folded, but an extension without its dot, or an empty one, finds
  // nothing.
  for (const auto& [ext, want] : cases) EXPECT_EQ(TypeByExtension(ext), want) << ext;
}

}  // namespace
}  // namespace tovelin::platform
