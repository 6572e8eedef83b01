#include "sandbox/markdown.h"

#include <vector>

#include "sandbox/pages.h"

namespace tovelin::sandbox {

namespace {

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Up to three blanks of indentation, as markdown allows before a block marker.
std::string_view unindent(std::string_view line) {
  size_t n = 0;
  while (n < 3 && n < line.size() && line[n] == ' ') ++n;
  return line.substr(n);
}

std::string_view trim(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// The run of three or more backticks or tildes that opens a fenced block, or "".
std::string_view fenceOf(std::string_view line) {
  line = unindent(line);
  if (line.empty() || (line[0] != '`' && line[0] != '~')) return {};
  size_t n = line.find_first_not_of(line[0]);
  if (n == std::string_view::npos) n = line.size();
  if (n < 3) return {};
  // A backtick fence's info string may not hold a backtick.
  if (line[0] == '`' && line.find('`', n) != std::string_view::npos) return {};
  return line.substr(0, n);
}

// A run of the opening character at least as long as the opening fence, and nothing else.
bool closesFence(std::string_view line, std::string_view fence) {
  line = unindent(line);
  std::string_view run = trim(line);
  return run.size() >= fence.size() && line.starts_with(fence[0]) &&
         run.find_first_not_of(fence[0]) == std::string_view::npos;
}

// The level (1 to 6) of an ATX heading and its text; level 0 when the line is none.
int headingOf(std::string_view line, std::string_view& text) {
  line = unindent(line);
  size_t level = line.find_first_not_of('#');
  if (level == std::string_view::npos) level = line.size();
  if (level < 1 || level > 6) return 0;
  if (level < line.size() && line[level] != ' ' && line[level] != '\t') return 0;
  text = trim(line.substr(level));
  // A closing run of "#" preceded by a blank is not part of the text.
  size_t hashes = text.find_last_not_of('#');
  if (hashes == std::string_view::npos) {
    text = {};
  } else if (hashes + 1 < text.size() && (text[hashes] == ' ' || text[hashes] == '\t')) {
    text = trim(text.substr(0, hashes));
  }
  return static_cast<int>(level);
}

// Whether the line is a bullet item ("- ", "* " or "+ "), and its text.
bool bulletOf(std::string_view line, std::string_view& text) {
  line = unindent(line);
  if (line.size() < 2 || (line[0] != '-' && line[0] != '*' && line[0] != '+')) return false;
  if (line[1] != ' ' && line[1] != '\t') return false;
  text = trim(line.substr(2));
  return true;
}

bool startsBlock(std::string_view line) {
  std::string_view ignored;
  return !fenceOf(line).empty() || headingOf(line, ignored) > 0 || bulletOf(line, ignored);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string RenderMarkdown(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    std::string_view inline_;
    if (isBlank(line)) {
      ++i;
    } else if (std::string_view fence = fenceOf(line); !fence.empty()) {
      out += "<pre><code>";
      for (++i; i < lines.size() && !closesFence(lines[i], fence); ++i) {
        out += EscapeHTML(lines[i]);
        out += '\n';
      }
      out += "</code></pre>\n";
      ++i;  // the closing fence, or past the end when the block ran to the end
    } else if (int level = headingOf(line, inline_); level > 0) {
      std::string tag = "h" + std::to_string(level);
      out += "<" + tag + ">" + EscapeHTML(inline_) + "</" + tag + ">\n";
      ++i;
    } else if (bulletOf(line, inline_)) {
      out += "<ul>\n";
      while (i < lines.size() && bulletOf(lines[i], inline_)) {
        std::string item = EscapeHTML(inline_);
        // Lines that start no block of their own continue the item, as in a paragraph.
        for (++i; i < lines.size() && !isBlank(lines[i]) && !startsBlock(lines[i]); ++i) {
          item += "\n" + EscapeHTML(trim(lines[i]));
        }
        out += "<li>" + item + "</li>\n";
      }
      out += "</ul>\n";
    } else {
      std::string paragraph = EscapeHTML(trim(line));
      for (++i; i < lines.size() && !isBlank(lines[i]) && !startsBlock(lines[i]); ++i) {
        paragraph += "\n" + EscapeHTML(trim(lines[i]));
      }
      out += "<p>" + paragraph + "</p>\n";
    }
  }
  return out;
}

}  // namespace tovelin::sandbox
