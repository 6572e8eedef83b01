// Plan recovery over a large synthetic Codex transcript.
//
//   tovelin_bench_plan_recovery generate FILE MIB   writes about MIB mebibytes of transcript
//       whose last turn is the plan turn of session bench-session, turn bench-turn-last, and
//       prints the longest line's length in bytes
//   tovelin_bench_plan_recovery recover FILE        recovers that plan and prints its size
//
// The transcript looks like a long coding session: many turns of shell calls whose output
// (source text with its line breaks, quotes, tabs and non-ASCII letters, JSON-escaped the way
// Codex writes it) fills most of the file, a few outputs of several mebibytes, reasoning
// blobs, token counts, and the final answer of each turn.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "codex/transcript.h"

namespace {

constexpr char kSession[] = "bench-session";
constexpr char kTurn[] = "bench-turn-last";

// Reproducible, and far cheaper than the text it drives.
struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15u;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

// As Codex (serde_json) escapes: quotes, backslashes and control characters only.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Tool output: lines of code and build log of 20 to 100 bytes.
std::string Output(Rng& rng, size_t size) {
  static const char* const kWords[] = {
      "int",
      "return",
      "const",
      "std::string",
      "auto&",
      "if",
      "(err)",
      "{",
      "}",
      "\"quoted\"",
      "path\\to\\file",
      "for",
      "while",
      "=>",
      "café",
      "naïve",
      "→",
      "src/main.cpp:42:7:",
      "warning:",
      "error:",
      "\x1b[31m",
      "\x1b[0m",
      "<T>",
      "&&",
      "0x7ff",
      "nullptr",
      "// note",
  };
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  std::string text;
  text.reserve(size + 128);
  while (text.size() < size) {
    if (rng.Below(4) == 0) text += '\t';
    size_t line = 20 + rng.Below(80);
    size_t start = text.size();
    while (text.size() - start < line) {
      text += kWords[rng.Below(kCount)];
      text += ' ';
    }
    text += '\n';
  }
  return text;
}

std::string Base64Blob(Rng& rng, size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(size, 'A');
  for (char& c : s) c = kAlphabet[rng.Below(64)];
  return s;
}

class Writer {
 public:
  explicit Writer(FILE* f) : f_(f) {}
  void Line(const std::string& type, const std::string& payload) {
    std::string line = R"({"timestamp":"2025-06-01T10:00:00.000Z","type":")" + type +
                       R"(","payload":)" + payload + "}\n";
    if (line.size() > longest_) longest_ = line.size();
    written_ += line.size();
    std::fwrite(line.data(), 1, line.size(), f_);
  }
  uint64_t written() const { return written_; }
  size_t longest() const { return longest_; }

 private:
  FILE* f_;
  uint64_t written_ = 0;
  size_t longest_ = 0;
};

std::string Message(const std::string& role, const std::string& phase, std::string_view text) {
  std::string p = R"({"type":"message","role":")" + role + '"';
  if (!phase.empty()) p += R"(,"phase":")" + phase + '"';
  p += R"(,"content":[{"type":")";
  p += role == "user" ? "input_text" : "output_text";
  p += R"(","text":)";
  AppendQuoted(p, text);
  return p + "}]}";
}

void Turn(Writer& w, Rng& rng, const std::string& turn, bool plan, size_t calls) {
  w.Line("turn_context", R"({"turn_id":")" + turn +
                             R"(","cwd":"/home/dev/project","approval_policy":"on-request",)"
                             R"("model":"gpt-5-codex","collaboration_mode":{"mode":")" +
                             (plan ? "plan" : "default") + R"(","settings":{"model":"gpt"}}})");
  w.Line("event_msg",
         R"({"type":"task_started","turn_id":")" + turn + R"(","model_context_window":272000})");
  w.Line("response_item", Message("user", "", "Please look at the failing build and fix it."));
  for (size_t i = 0; i < calls; ++i) {
    w.Line("response_item",
           R"({"type":"reasoning","summary":[],"content":null,"encrypted_content":")" +
               Base64Blob(rng, 1024 + rng.Below(6144)) + "\"}");
    std::string args = R"({"command":["bash","-lc","make -C build 2>&1 | tail -n 200"]})";
    std::string call = R"({"type":"function_call","name":"shell","arguments":)";
    AppendQuoted(call, args);
    w.Line("response_item", call + R"(,"call_id":"call_)" + std::to_string(i) + "\"}");
    // Mostly a few kibibytes, now and then a whole build log.
    size_t size = rng.Below(40) == 0 ? (1 << 20) + rng.Below(3 << 20) : 512 + rng.Below(48 << 10);
    std::string output = Output(rng, size);
    std::string result =
        R"({"type":"function_call_output","call_id":"call_)" + std::to_string(i) + R"(","output":)";
    AppendQuoted(result, output);
    w.Line("response_item", result + "}");
    std::string end = R"({"type":"exec_command_end","call_id":"call_)" + std::to_string(i) +
                      R"(","exit_code":0,"aggregated_output":)";
    // Codex cuts the aggregated output short, between characters.
    size_t cut = std::min<size_t>(output.size(), 16 << 10);
    while (cut < output.size() && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
    AppendQuoted(end, std::string_view(output).substr(0, cut));
    w.Line("event_msg", end + "}");
    w.Line("event_msg", R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                            std::to_string(rng.Below(200000)) + R"(,"output_tokens":912}}})");
  }
  std::string answer =
      plan ? "I looked at the build.\n<proposed_plan>\n1. Fix the include order.\n"
             "2. Rebuild<oai-mem-citation>build.log</oai-mem-citation> and run the tests.\n"
             "</proposed_plan>\nShall I go ahead?\n"
           : "The build passes again.\n";
  w.Line("response_item", Message("assistant", "final_answer", answer));
  w.Line("event_msg", R"({"type":"task_complete","turn_id":")" + turn + "\"}");
}

int Generate(const char* path, uint64_t mebibytes) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  Writer w(f);
  Rng rng;
  w.Line("session_meta", std::string(R"({"id":")") + kSession +
                             R"(","cwd":"/home/dev/project","originator":"codex_cli_rs"})");
  const uint64_t target = mebibytes << 20;
  for (int turn = 0; w.written() < target - std::min<uint64_t>(target, 2 << 20); ++turn) {
    Turn(w, rng, "bench-turn-" + std::to_string(turn), false, 4 + rng.Below(12));
  }
  Turn(w, rng, kTurn, true, 3);
  if (std::fclose(f) != 0) {
    std::perror(path);
    return 1;
  }
  std::printf("%zu\n", w.longest());
  return 0;
}

int Recover(const char* path) {
  auto plan = tovelin::codex::recoverPlan(path, kSession, kTurn);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().Message().c_str());
    return 1;
  }
  if (plan->empty()) {
    std::fprintf(stderr, "no plan recovered\n");
    return 1;
  }
  std::printf("%zu\n", plan->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) {
    return Generate(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc == 3 && std::strcmp(argv[1], "recover") == 0) return Recover(argv[2]);
  std::fprintf(stderr, "usage: %s generate FILE MIB | recover FILE\n", argv[0]);
  return 2;
}
