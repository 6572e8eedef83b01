/*
 * Turns what the user hands to `send` into one upload request. Standard input, the clipboard or a
 * file is read up to kMaxContent bytes, with one extra byte read so that oversize input can be
 * detected. Text is checked for blankness, given a title and a retention, and sent as a JSON body
 * through sendText. A file is sniffed first: PNG, JPEG, GIF or WebP images go through
 * sendImageFile as multipart bodies, valid UTF-8 text goes through sendText, and anything else is
 * refused before any request is made. titleClock and clipboardReader are globals, so tests can
 * replace the clock behind date titles and the clipboard source.
 */
#include "client/document_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "client/clipboard.h"
#include "platform/json.h"
#include "platform/media_type.h"
#include "platform/media_types.h"
#include "platform/mime_sniff.h"
#include "platform/multipart.h"
#include "platform/text.h"

namespace tovelin::client {

namespace errors = platform::errors;
using platform::Error;
using platform::Fail;
using platform::Result;

// Default to the system clock and the system clipboard; the test fixture swaps both for fixed
// values.
std::function<platform::SystemTime()> titleClock = platform::Now;
std::function<Result<std::string>(size_t)> clipboardReader = readSystemClipboard;

namespace {

// Shared by readLimited and sendText, so an oversize read and oversize content give the same
// message.
constexpr const char* kTooLarge = "content exceeds the 1 MiB upload limit";

// The last element of a path (trailing slashes dropped) and its extension (from its last
// "."), lower-cased.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // After the trailing slashes are dropped, "dir.d/" gives "dir.d"; a lone "/" is kept as it is.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(std::string_view path) {
  std::string_view base = baseName(path);
  size_t dot = base.rfind('.');
  // The extension keeps its dot, so "A.MD" gives ".md"; a name with no dot gives "".
  return dot == std::string_view::npos ? "" : platform::ToLowerASCII(base.substr(dot));
}

// The local calendar date of titleClock, so it follows TZ: a late-evening UTC instant becomes the
// next day in a zone ahead of UTC.
std::string dateTitle() {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(titleClock()));
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Bytes below 0x80 are skipped one at a time; any other byte must start a rune that DecodeRune
// accepts, and a negative code means the bytes are invalid.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    platform::Rune r = platform::DecodeRune(s, i);
    if (r.code < 0) return false;
    i += r.size;
  }
  return true;
}

// Reads through `read` (0 at the end, -1 with errno) to the end or to the limit and one byte.
template <typename ReadFn>
Result<std::string> readLimited(ReadFn read, const std::string& path,
                                const platform::Context& ctx = platform::Context::Background()) {
  // data grows to at most kMaxContent + 1 bytes; the loop stops once it passes the limit, so a
  // longer source is never read to its end.
  std::string data;
  // A 64 KiB buffer on the stack; each pass reads into it and appends.
  char buf[64 << 10];
  while (data.size() <= kMaxContent) {
    // Never asks for more than the limit plus one byte in total: at 1 MiB already read, want is 1,
    // and one more byte ends the loop and fails the read.
    size_t want = std::min(sizeof buf, kMaxContent + 1 - data.size());
    ssize_t n = read(buf, want);
    if (n < 0) {
      // An interrupted read is retried rather than treated as an error.
      if (errno == EINTR) continue;
      // ECANCELED is set only by the descriptor reader's poll loop, when ctx is done; the
      // context's own error, "context canceled", is returned.
      if (errno == ECANCELED) return Fail(ctx.Err());
      return Fail(platform::SysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // Exactly kMaxContent bytes pass; kMaxContent + 1 fail.
  if (data.size() > kMaxContent) return Fail(errors::New(kTooLarge));
  return data;
}

}  // namespace

Result<std::string> readUploadInput(std::istream& in, const platform::Context& ctx) {
  // std::cin would report a failed read as the end of input; standard input itself is read
  // through its descriptor, so that an error is an error.
  if (&in == &std::cin) return readUploadInput(STDIN_FILENO, "/dev/stdin", ctx);
  return readLimited(
      [&in](char* buf, size_t n) -> ssize_t {
        // A short read at the end sets eof and fail but not bad, so gcount is returned and a 0
        // ends readLimited's loop.
        in.read(buf, static_cast<std::streamsize>(n));
        if (in.bad()) {
          errno = EIO;
          return -1;
        }
        return in.gcount();
      },
      "/dev/stdin");
}

Result<std::string> readUploadInput(int fd, const std::string& path,
                                    const platform::Context& ctx) {
  return readLimited(
      [fd, &ctx](char* buf, size_t n) -> ssize_t {
        // A terminal or a pipe may wait for its writer for ever; the first interrupt ends the
        // wait like every other wait of a command.
        for (;;) {
          // Polls in 100 ms slices so that ctx is checked about ten times a second while nothing
          // arrives.
          pollfd p{fd, POLLIN, 0};
          int ready = poll(&p, 1, 100);
          // Any result other than a timeout ends the wait, including a poll error or a hang-up;
          // the read that follows then reports the descriptor's state.
          if (ready != 0) break;
          if (ctx.Done()) {
            errno = ECANCELED;
            return -1;
          }
        }
        return ::read(fd, buf, n);
      },
      path, ctx);
}

Result<std::string> ReadStdinText(std::istream& in, const platform::Context& ctx) {
  Result<std::string> text = readUploadInput(in, ctx);
  if (!text) return Fail(errors::Wrap("read stdin", text.error()));
  // A blank input is refused here, before sendText looks at the retention, so empty input with a
  // bad ttl reports "stdin is empty".
  if (platform::IsBlank(*text)) return Fail(errors::New("stdin is empty"));
  return text;
}

Result<std::string> ReadClipboardText() {
  // The reader is given the limit and may return one more byte; that oversize text passes through
  // to sendText.
  Result<std::string> text = clipboardReader(kMaxContent);
  if (!text) {
    return Fail(errors::WithCause(
        "read clipboard: " + text.error().Message() +
            " (try `lumora-tovelin send --stdin`, `lumora-tovelin send --file PATH`, or install "
            "a clipboard utility)",
        text.error()));
  }
  // Text cut at the limit is too long however it starts; sendText says so.
  if (text->size() <= kMaxContent && platform::IsBlank(*text)) {
    // Only text within the limit reaches this check, so an oversize blank clipboard is reported as
    // too large.
    return Fail(errors::New(
        "clipboard is empty (try `lumora-tovelin send --stdin` or `lumora-tovelin send --file "
        "PATH`)"));
  }
  return text;
}

std::string collapse(std::string_view text, size_t max) {
  std::string joined;
  // Any run of white space, including the Unicode spaces the tests use, becomes one blank, and
  // leading and trailing runs vanish.
  for (std::string_view piece : platform::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Characters are code points; an invalid byte counts as one.
  std::vector<size_t> starts;
  // starts[k] is the byte offset of character k; an invalid byte advances by one, so it counts as
  // one character.
  for (size_t i = 0; i < joined.size(); i += platform::DecodeRune(joined, i).size) {
    starts.push_back(i);
  }
  if (starts.size() <= max) return joined;
  if (max <= 1) return "…";
  // starts[max - 1] is where character max begins, so head is the first max - 1 characters. For
  // 118 'a', a blank, 'b' and 'c' with max 120, head is the 'a's plus the blank, and trimming
  // leaves the 118 'a's before "…".
  std::string_view head = std::string_view(joined).substr(0, starts[max - 1]);
  return std::string(platform::TrimSpace(head)) + "…";
}

std::string DeriveTitle(std::string_view option) {
  // A non-blank option wins and is collapsed to kMaxTitle characters; a blank one gives the local
  // date.
  if (!platform::IsBlank(option)) return collapse(option, kMaxTitle);
  return dateTitle();
}

std::string DeriveFileTitle(std::string_view path, std::string_view option) {
  if (!platform::IsBlank(option)) return collapse(option, kMaxTitle);
  // The path is trimmed before its last element is taken, so " a.b/file " gives "file"; only the
  // last dot of that element starts the extension.
  std::string_view base = baseName(platform::TrimSpace(path));
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  // A name that is nothing but an extension, such as ".md", leaves base empty; ".." leaves ".";
  // both fall back to the date.
  if (!base.empty() && base != ".") return collapse(base, kMaxTitle);
  return dateTitle();
}

Result<int64_t> NormalizeTTL(std::string_view word) {
  std::string_view w = platform::TrimSpace(word);
  // A blank word means three days. Matching is exact after trimming, so "7D" and "3 d" are
  // refused.
  if (w.empty()) return 259200;
  static constexpr std::pair<std::string_view, int64_t> kRetention[] = {
      {"1h", 3600}, {"1d", 86400}, {"3d", 259200}, {"7d", 604800}};
  for (const auto& [name, seconds] : kRetention) {
    if (w == name) return seconds;
  }
  return Fail(errors::New("ttl must be one of: 1h, 1d, 3d, 7d"));
}

// title is collapsed again here, so the JSON never carries a title longer than kMaxTitle, whoever
// calls this.
std::string textUploadBody(std::string_view content, std::string_view title, int64_t ttlSeconds) {
  platform::json::Writer body;
  body.BeginObject()
      .Key("content")
      .String(content)
      .Key("title")
      .String(collapse(title, kMaxTitle))
      .Key("ttlSeconds")
      .Int(ttlSeconds)
      .EndObject();
  return body.str();
}

Result<UploadResponse> sendText(const platform::Context& ctx, std::string_view baseURL,
                                std::string_view accessToken, std::string_view content,
                                std::string_view title, std::string_view ttl) {
  // The size is checked before blankness, so oversize input is reported as too large even when it
  // is white space; both checks come before the ttl, so no request is made.
  if (content.size() > kMaxContent) return Fail(errors::New(kTooLarge));
  if (platform::IsBlank(content)) return Fail(errors::New("content is empty"));
  Result<int64_t> seconds = NormalizeTTL(ttl);
  if (!seconds) return Fail(seconds.error());
  // The trailing "" is passed through unchanged to upload.
  return upload(ctx, baseURL, accessToken, textUploadBody(content, title, *seconds),
                "application/json", "");
}

Result<UploadResponse> sendImageFile(const platform::Context& ctx, std::string_view baseURL,
                                     std::string_view accessToken, std::string_view path,
                                     std::string_view bytes, std::string_view titleOption,
                                     std::string_view ttl) {
  // The ttl is checked before anything else here, so a bad word fails without creating a boundary
  // or sending a request.
  Result<int64_t> seconds = NormalizeTTL(ttl);
  if (!seconds) return Fail(seconds.error());
  // Each body gets a new boundary; creating it can fail, and that failure is wrapped.
  Result<std::string> boundary = platform::NewMultipartBoundary();
  if (!boundary) return Fail(errors::Wrap("create file part", boundary.error()));
  platform::MultipartWriter body(*boundary);
  // The filename is the trimmed path's last element, quoted so embedded quotes are escaped; the
  // part's type is detected again from the bytes and the path.
  body.AddPart({{"Content-Disposition", "form-data; name=\"file\"; filename=" +
                                            platform::Quote(baseName(platform::TrimSpace(path)))},
                {"Content-Type", detectFileContentType(path, bytes)}},
               bytes);
  body.AddPart({{"Content-Disposition", "form-data; name=\"title\""}},
               DeriveFileTitle(path, titleOption));
  body.AddPart({{"Content-Disposition", "form-data; name=\"ttlSeconds\""}},
               std::to_string(*seconds));
  // The header's boundary must be the one the writer used, or the server cannot split the parts.
  return upload(ctx, baseURL, accessToken, body.Finish(),
                "multipart/form-data; boundary=" + *boundary, "");
}

Result<UploadResponse> SendStdin(const platform::Context& ctx, std::string_view baseURL,
                                 std::string_view accessToken, std::istream& in,
                                 std::string_view title, std::string_view ttl) {
  Result<std::string> text = ReadStdinText(in, ctx);
  if (!text) return Fail(text.error());
  return sendText(ctx, baseURL, accessToken, *text, DeriveTitle(title), ttl);
}

Result<UploadResponse> SendClipboard(const platform::Context& ctx, std::string_view baseURL,
                                     std::string_view accessToken, std::string_view title,
                                     std::string_view ttl) {
  Result<std::string> text = ReadClipboardText();
  if (!text) return Fail(text.error());
  return sendText(ctx, baseURL, accessToken, *text, DeriveTitle(title), ttl);
}

Result<UploadResponse> SendFile(const platform::Context& ctx, std::string_view baseURL,
                                std::string_view accessToken, std::string_view path,
                                std::string_view title, std::string_view ttl) {
  // The path is trimmed once, and the trimmed form is used for opening, error messages, the
  // content type and the title.
  const std::string trimmed(platform::TrimSpace(path));
  if (trimmed.empty()) return Fail(errors::New("file path is required"));
  int fd = open(trimmed.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Wrap("open file", platform::SysError("open", trimmed, errno)));
  // The descriptor read honours ctx, so a FIFO with no writer ends on cancellation; the descriptor
  // is closed whether or not the read succeeded.
  Result<std::string> bytes = readUploadInput(fd, trimmed, ctx);
  close(fd);
  if (!bytes) return Fail(errors::Wrap("read file", bytes.error()));
  // A zero-byte file fails here with "file is empty"; a file that is only white space passes and
  // fails in sendText with "content is empty".
  if (bytes->empty()) return Fail(errors::New("file is empty"));

  const std::string type = detectFileContentType(trimmed, *bytes);
  // Images are tried first, so PNG bytes in "photo.txt" go as an image, whatever the extension
  // says.
  if (isSupportedImageContentType(type)) {
    return sendImageFile(ctx, baseURL, accessToken, trimmed, *bytes, title, ttl);
  }
  // Anything that is not UTF-8 fails here, even with a text type, and ends in the unsupported-type
  // error below.
  if (isSupportedTextFile(trimmed, *bytes, type)) {
    return sendText(ctx, baseURL, accessToken, *bytes, DeriveFileTitle(trimmed, title), ttl);
  }
  return Fail(errors::New("unsupported file type " + platform::Quote(normalizeMediaType(type)) +
                          "; supported inputs are UTF-8 markdown/text files and PNG, JPEG, GIF, "
                          "or WebP images"));
}

std::string detectFileContentType(std::string_view path, std::string_view bytes) {
  std::string sniffed = platform::SniffContentType(bytes);
  // The extension is consulted only when sniffing finds nothing; sniffed bytes always win, and an
  // unknown extension keeps the sniffed type.
  if (sniffed == "application/octet-stream") {
    std::string byExtension = platform::TypeByExtension(extensionOf(path));
    if (!byExtension.empty()) return byExtension;
  }
  return sniffed;
}

std::string normalizeMediaType(std::string_view contentType) {
  if (contentType.empty()) return "";
  Result<platform::MediaType> parsed = platform::ParseMediaType(contentType);
  if (parsed) return parsed->type;
  // A type the parser rejects is cut at its first ';', trimmed and lower-cased, so " IMAGE/PNG
  // ;;bad" gives "image/png".
  return platform::ToLowerASCII(platform::TrimSpace(contentType.substr(0, contentType.find(';'))));
}

bool isTextContentType(std::string_view contentType) {
  return normalizeMediaType(contentType).starts_with("text/");
}

bool isSupportedImageContentType(std::string_view contentType) {
  const std::string type = normalizeMediaType(contentType);
  // Parameters are removed by normalizeMediaType first, so "image/png; x=y" also counts.
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" ||
         type == "image/webp";
}

bool isSupportedTextFile(std::string_view path, std::string_view bytes,
                         std::string_view contentType) {
  // UTF-8 validity is required before any type is considered.
  if (!validUTF8(bytes)) return false;
  if (isTextContentType(contentType)) return true;
  const std::string ext = extensionOf(path);
  if (isTextContentType(platform::TypeByExtension(ext))) return true;
  return ext == ".md" || ext == ".markdown" || ext == ".txt";
}

}  // namespace tovelin::client
