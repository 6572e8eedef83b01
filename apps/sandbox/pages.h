// The pages a person sees in a browser: the device-code form, the consent prompt, the short
// answers to their form posts, a document and the library. Every echoed value is HTML-escaped,
// and every page is uncacheable, unframeable and allowed no scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/reply.h"

namespace tovelin::sandbox {

std::string EscapeHTML(std::string_view s);

// The form at GET /api/auth/device, with the user code field prefilled.
Reply DevicePage(std::string_view userCode);

// "Allow <client> to upload documents to Tovelin?" with Approve and Deny, posting the
// request ID to the decision endpoint. formTarget is the origin the decision redirects to,
// which the page's form-action must also allow; "" for none.
Reply ConsentPage(std::string_view clientID, std::string_view requestID,
                  std::string_view formTarget);

// A plain-text answer with the page headers, for outcomes and refusals.
Reply TextPage(int status, std::string_view text);

// A text document for a browser: its title as the heading, its content as markdown.
Reply DocumentPage(std::string_view title, std::string_view content);

// A stored document's bytes exactly, as the given type, with the page headers.
Reply DocumentBytes(std::string contentType, std::string content);

struct LibraryEntry {
  std::string title;
  std::string url;
  std::string expiresAt;
};
// The live documents, in the order given, each a link with its expiry.
Reply LibraryPage(const std::vector<LibraryEntry>& entries);

}  // namespace tovelin::sandbox
