/*
 * Checks RenderMarkdown against a table of input and expected-HTML pairs, one case for each block
 * rule: paragraphs, line ends, headings, bullet lists, fences and escaping. Each case carries a
 * name, so a failing expectation reports which rule broke.
 */
#include "sandbox/markdown.h"

#include <gtest/gtest.h>

namespace tovelin::sandbox {
namespace {

// The heading cases fix the limits: one to six hashes followed by a blank make a heading, seven
// stay paragraph text, and "#tag" is text. Trailing hashes after a blank are dropped, while "C#"
// keeps its hash.
TEST(SandboxMarkdown, RendersTheFourBlockKindsAndEscapesEverything) {
  const struct {
    std::string name, in, out;
  } cases[] = {
      {"empty", "", ""},
      {"blank lines only", "\n \n\t\n", ""},
      {"paragraphs", "one\ntwo\n\nthree", "<p>one\ntwo</p>\n<p>three</p>\n"},
      {"CRLF line ends", "one\r\ntwo\r\n", "<p>one\ntwo</p>\n"},
      {"headings", "# One\n###### Six\n####### seven",
       "<h1>One</h1>\n<h6>Six</h6>\n<p>####### seven</p>\n"},
      {"closing hashes", "## Two ##\n# C#", "<h2>Two</h2>\n<h1>C#</h1>\n"},
      {"no blank after hash", "#tag", "<p>#tag</p>\n"},
      {"heading ends a paragraph", "text\n# Head\nmore",
       "<p>text</p>\n<h1>Head</h1>\n<p>more</p>\n"},
      {"bullets", "- a\n* b\n+ c", "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>\n"},
      {"an item continues lazily", "- a\nstill a\n- b",
       "<ul>\n<li>a\nstill a</li>\n<li>b</li>\n</ul>\n"},
      {"a blank line ends a list", "- a\n\nafter", "<ul>\n<li>a</li>\n</ul>\n<p>after</p>\n"},
      {"no blank after the marker", "-a", "<p>-a</p>\n"},
      {"fenced code keeps lines", "```sh\n  # kept\n\n- kept\n```\nafter",
       "<pre><code>  # kept\n\n- kept\n</code></pre>\n<p>after</p>\n"},
      {"tilde fence and a longer close", "~~~\nx\n~~~~", "<pre><code>x\n</code></pre>\n"},
      {"another fence does not close", "```\n~~~\n``\n```", "<pre><code>~~~\n``\n</code></pre>\n"},
      {"unclosed fence runs to the end", "```\ncode", "<pre><code>code\n</code></pre>\n"},
      {"markup is text everywhere",
       "# <h1>\n<script>x</script>\n- <a href='y'>&</a>\n```\n</code></pre><b>\n```",
       "<h1>&lt;h1&gt;</h1>\n<p>&lt;script&gt;x&lt;/script&gt;</p>\n"
       "<ul>\n<li>&lt;a href=&#39;y&#39;&gt;&amp;&lt;/a&gt;</li>\n</ul>\n"
       "<pre><code>&lt;/code&gt;&lt;/pre&gt;&lt;b&gt;\n</code></pre>\n"},
      {"quote in a paragraph", "\"q\"", "<p>&quot;q&quot;</p>\n"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets every case run, so all mismatches show at once, each
  // tagged with its name.
  for (const auto& c : cases) EXPECT_EQ(RenderMarkdown(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tovelin::sandbox
