// What the user hands to `send`, turned into one upload: text from standard input, the
// clipboard or a UTF-8 markdown or text file as a JSON body, or a PNG, JPEG, GIF or WebP image
// as a multipart body. Inputs are read through the 1 MiB limit; titles and retention are
// derived here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "client/upload.h"
#include "platform/context.h"
#include "platform/timefmt.h"

namespace tovelin::client {

inline constexpr size_t kMaxContent = 1 << 20;
inline constexpr size_t kMaxTitle = 120;

// The clock of the date title and the clipboard reader (given the most bytes wanted, it may
// deliver one more); both replaceable.
extern std::function<platform::SystemTime()> titleClock;
extern std::function<platform::Result<std::string>(size_t limit)> clipboardReader;

// Reads to the end, but at most 1 MiB and one byte; that many fail with "content exceeds the
// 1 MiB upload limit". The end of ctx ends a read that waits for data (a terminal, a pipe).
platform::Result<std::string> readUploadInput(
    std::istream& in, const platform::Context& ctx = platform::Context::Background());
platform::Result<std::string> readUploadInput(
    int fd, const std::string& path,
    const platform::Context& ctx = platform::Context::Background());

platform::Result<std::string> ReadStdinText(
    std::istream& in, const platform::Context& ctx = platform::Context::Background());
platform::Result<std::string> ReadClipboardText();

// White-space runs become single blanks; longer than `max` characters becomes its first
// max - 1 characters and "…".
std::string collapse(std::string_view text, size_t max);
std::string DeriveTitle(std::string_view option);
std::string DeriveFileTitle(std::string_view path, std::string_view option);
// "1h", "1d", "3d" or "7d" (blank means "3d") in seconds.
platform::Result<int64_t> NormalizeTTL(std::string_view word);

// The JSON body of a text document: the content, the title collapsed to kMaxTitle, and the
// retention in seconds.
std::string textUploadBody(std::string_view content, std::string_view title, int64_t ttlSeconds);

platform::Result<UploadResponse> sendText(const platform::Context& ctx, std::string_view baseURL,
                                          std::string_view accessToken, std::string_view content,
                                          std::string_view title, std::string_view ttl);
platform::Result<UploadResponse> sendImageFile(const platform::Context& ctx,
                                               std::string_view baseURL,
                                               std::string_view accessToken, std::string_view path,
                                               std::string_view bytes,
                                               std::string_view titleOption, std::string_view ttl);

platform::Result<UploadResponse> SendStdin(const platform::Context& ctx, std::string_view baseURL,
                                           std::string_view accessToken, std::istream& in,
                                           std::string_view title, std::string_view ttl);
platform::Result<UploadResponse> SendClipboard(const platform::Context& ctx,
                                               std::string_view baseURL,
                                               std::string_view accessToken,
                                               std::string_view title, std::string_view ttl);
platform::Result<UploadResponse> SendFile(const platform::Context& ctx, std::string_view baseURL,
                                          std::string_view accessToken, std::string_view path,
                                          std::string_view title, std::string_view ttl);

// The sniffed type of the bytes, or, when sniffing finds nothing, the type of the extension.
std::string detectFileContentType(std::string_view path, std::string_view bytes);
// The bare media type in lower case ("" stays "").
std::string normalizeMediaType(std::string_view contentType);
bool isTextContentType(std::string_view contentType);
bool isSupportedImageContentType(std::string_view contentType);
bool isSupportedTextFile(std::string_view path, std::string_view bytes,
                         std::string_view contentType);

}  // namespace tovelin::client
