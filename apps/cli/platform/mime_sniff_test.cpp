/*
 * Table test for SniffContentType. Each body is paired with the type it must yield, covering plain
 * text and control bytes, markup after leading white space, fixed byte signatures, the container
 * formats checked by code, and the limit on how many bytes are read.
 */
#include "platform/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace tovelin::platform {
namespace {

using namespace std::string_literals;

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

TEST(Sniff, ContentTypeFromLeadingBytes) {
  // Tag rows need a space or '>' right after the name, so "<bold>" stays text. Leading white space
  // is skipped only for markup, so " %PDF" is text, and a vertical tab before "<html>" makes the
  // body binary because that byte is never text. A byte-order mark needs four bytes, and two fall
  // through to text.
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"", kText},
      {"Plain words, caf\u00e9\t\r\n\x0c\x1b[0m", kText},
      {"caf\u00e9\x01", kBinary},
      {"\177ELF\x02\x01\x01\x00"s, kBinary},

      {"<!DOCTYPE html><title>t</title>", kHTML},
      {" \t\r\n\x0c<HtMl lang=en>", kHTML},
      {"<p>para", kHTML},
      {"<!-- note -->", kHTML},
      {"<a href=x>", kHTML},
      {"<br/>", kText},  // '/' does not end a tag name here
      {"<body", kText},  // nor does the end of the data
      {"<bold>x</bold>", kText},
      {"\x0b<html>", kBinary},  // vertical tab is not leading white space
      {"\n<?xml version=\"1.0\"?><r/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7\n", kText},  // only markup may follow white space
      {"%!PS-Adobe-3.0\n", "application/postscript"},

      {"\xFE\xFF\x00h\x00i"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00i\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", kText},
      {"\xFF\xFE", kText},  // too short for a byte-order mark

      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"RIFF\x24\x10\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\x10\x00\x00WEBPXX"s, kBinary},
      {"BM\x36\x00\x0c\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},

      {"OggS\x00\x02"s, "application/ogg"},
      {"RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\0\x10\0\0AVI LIST"s, "video/avi"},
      {"\0\0\0\030ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"\0\0\0\030ftypisom\0\0\x02\0iso2mp41"s, "video/mp4"},
      {"\0\0\0\020ftypisommp42"s, kBinary},      // a brand in the version word
      {"\0\0\0\040ftypmp42\0\0\0\0"s, kBinary},  // box longer than the data
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
       "\x42\x82\x84webm\x42\x87\x81\x04"s,
       "video/webm"},
      {"\x1A\x45\xDF\xA3\x93\x42\x82\x88matroska\x42\x87\x81\x04"s, kBinary},

      {"\x00\x01\x00\x00\x00\x0e\x00\x80"s, "font/ttf"},
      {"OTTO\x00\x0b"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},

      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},

      {std::string(512, 'a') + '\x00', kText},  // past the bytes looked at
      {std::string(511, 'a') + '\x00', kBinary},
      {std::string(508, ' ') + "<html>", kText},
  };
  // The last three cases probe the 512-byte window. A NUL at index 512 is cut off, one at 511 is
  // seen, and 508 blanks leave only "<htm" inside, too short for the tag.
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << Quote(c.data);
}

}  // namespace
}  // namespace tovelin::platform
