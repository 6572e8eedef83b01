// A small subset of markdown for showing a text document in a browser: ATX headings, paragraphs,
// fenced code blocks and bullet lists. Everything else is text, and every character of the
// document reaches the page HTML-escaped, so no markup of the document's own ever runs there.
#pragma once

#include <string>
#include <string_view>

namespace tovelin::sandbox {

// The HTML of the blocks, one element per line, for a page's body.
std::string RenderMarkdown(std::string_view text);

}  // namespace tovelin::sandbox
