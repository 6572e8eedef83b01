/*
 * Builds the replies a browser sees. Each page function assembles an HTML fragment, wraps it in
 * page for the document shell, and passes the result through withPageHeaders, which attaches the
 * shared caching, framing, sniffing and content-security headers. Values spliced into markup go
 * through EscapeHTML first. DocumentPage hands its content to RenderMarkdown, which does its own
 * escaping. TextPage and DocumentBytes pass their content through unchanged, under their own
 * content types.
 */
#include "sandbox/pages.h"

#include <utility>

#include "sandbox/markdown.h"

namespace tovelin::sandbox {

namespace {

// default-src 'none' refuses every resource kind not named later, scripts included. The only
// exceptions are inline styles, such as the style element that page writes, and form posts to the
// page's own origin.
constexpr const char* kPolicy = "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'";

Reply withPageHeaders(int status, std::string contentType, std::string body,
                      std::string_view formTarget = {}) {
  std::string policy = kPolicy;
  // A consent decision may redirect to another origin, which form-action must list. form-action is
  // the last directive in kPolicy, so the appended target becomes one more source of that
  // directive.
  if (!formTarget.empty()) policy += " " + std::string(formTarget);
  return Reply{status,
               {{"Cache-Control", "no-store"},
                {"X-Frame-Options", "DENY"},
                {"X-Content-Type-Options", "nosniff"},
                {"Content-Security-Policy", policy}},
               std::move(contentType),
               std::move(body)};
}

// title is HTML already.
std::string page(std::string_view title, std::string_view content) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         std::string(title) +
         "</title><style>body{font-family:sans-serif;max-width:40em;margin:3em auto;"
         "padding:0 1em}button{margin-right:.5em}pre{overflow-x:auto;background:#f4f4f4;"
         "padding:.5em}</style></head><body>\n" +
         std::string(content) + "</body></html>\n";
}

}  // namespace

// Replaces the five characters that matter in HTML text and in attribute values quoted with either
// quote mark, so the result fits element content or a quoted attribute. Every other byte,
// non-ASCII UTF-8 included, passes unchanged. Example: a'<b becomes a&#39;&lt;b.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Reply DevicePage(std::string_view userCode) {
  std::string content =
      "<h1>Connect a device</h1>\n"
      "<p>Enter the code that the device shows.</p>\n"
      "<form method=\"post\" action=\"/api/auth/device\">\n"
      "<p><input name=\"user_code\" value=\"" +
      EscapeHTML(userCode) +
      "\" autocomplete=\"off\" spellcheck=\"false\" required></p>\n"
      "<p><button name=\"action\" value=\"approve\">Approve</button>"
      "<button name=\"action\" value=\"deny\">Deny</button></p>\n"
      "</form>\n";
  return withPageHeaders(200, "text/html; charset=utf-8",
                         page("Tovelin: connect a device", content));
}

Reply ConsentPage(std::string_view clientID, std::string_view requestID,
                  std::string_view formTarget) {
  std::string content = "<h1>Allow " + EscapeHTML(clientID) +
                        " to upload documents to Tovelin?</h1>\n"
                        "<form method=\"post\" action=\"/api/auth/oauth2/authorize/decision\">\n"
                        "<input type=\"hidden\" name=\"request_id\" value=\"" +
                        EscapeHTML(requestID) +
                        "\">\n"
                        "<p><button name=\"action\" value=\"approve\">Approve</button>"
                        "<button name=\"action\" value=\"deny\">Deny</button></p>\n"
                        "</form>\n";
  return withPageHeaders(200, "text/html; charset=utf-8", page("Tovelin: allow access", content),
                         formTarget);
}

Reply TextPage(int status, std::string_view text) {
  return withPageHeaders(status, "text/plain; charset=utf-8", std::string(text));
}

Reply DocumentPage(std::string_view title, std::string_view content) {
  // Escaped once and used twice: in the heading, and in the title element, which page inserts as
  // given.
  std::string escaped = EscapeHTML(title);
  std::string body = "<p><a href=\"/library\">Library</a></p>\n<h1>" + escaped + "</h1>\n" +
                     RenderMarkdown(content);
  return withPageHeaders(200, "text/html; charset=utf-8", page(escaped + " - Tovelin", body));
}

Reply DocumentBytes(std::string contentType, std::string content) {
  return withPageHeaders(200, std::move(contentType), std::move(content));
}

Reply LibraryPage(const std::vector<LibraryEntry>& entries) {
  std::string body = "<h1>Library</h1>\n";
  if (entries.empty()) {
    body += "<p>No documents.</p>\n";
  } else {
    body += "<ul>\n";
    for (const LibraryEntry& e : entries) {
      body += "<li><a href=\"" + EscapeHTML(e.url) + "\">" + EscapeHTML(e.title) +
              "</a> (expires " + EscapeHTML(e.expiresAt) + ")</li>\n";
    }
    body += "</ul>\n";
  }
  return withPageHeaders(200, "text/html; charset=utf-8", page("Tovelin: library", body));
}

}  // namespace tovelin::sandbox
