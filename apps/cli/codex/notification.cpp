#include "codex/notification.h"

#include <charconv>
#include <cmath>
#include <map>

#include "platform/digest.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tovelin::codex {

namespace errors = platform::errors;
namespace json = platform::json;
using platform::Fail;

std::chrono::milliseconds previousNotifierLimit{15000};

namespace {

constexpr const char* kTurnComplete = "agent-turn-complete";

// Numbers as a decoder into doubles writes them back: the shortest digits that read back to
// the same double, plain notation between 1e-6 and 1e21 (padded with zeros, not the exact
// binary value), and a negative exponent without a leading zero (1e-7, 1e+21): the
// ECMAScript form that most JSON writers share. A key must not change with the program's
// version, so the form is fixed here rather than left to a library.
void AppendNumber(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  int exponent = 0;
  const char* sign = text.data() + e + 1;
  std::from_chars(sign + (*sign == '+' ? 1 : 0), end, exponent);
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(1, mantissa.front());
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // past "d."
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits, 0, whole);
  out += '.';
  out.append(digits, whole);
}

void AppendCanonical(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      out += "null";
      return;
    case json::Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case json::Value::Kind::kInt:
      AppendNumber(out, v.integer == 0 && v.minus ? -0.0 : static_cast<double>(v.integer));
      return;
    case json::Value::Kind::kFloat:
      AppendNumber(out, v.number);
      return;
    case json::Value::Kind::kString:
      out += json::QuoteString(v.text);
      return;
    case json::Value::Kind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendCanonical(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case json::Value::Kind::kObject: {
      // A generic object is a map: names are exact, the later of two equal ones wins, and
      // the order of the text does not matter.
      std::map<std::string_view, const json::Value*> members;
      for (const auto& [name, value] : v.members) members[name] = &value;
      out += '{';
      bool first = true;
      for (const auto& [name, value] : members) {
        if (!first) out += ',';
        first = false;
        out += json::QuoteString(name);
        out += ':';
        AppendCanonical(out, *value);
      }
      out += '}';
      return;
    }
  }
}

std::string notificationTitle(std::string_view cwd) {
  if (cwd.empty()) return "Codex";
  std::string cleaned = platform::CleanPath(cwd);
  if (cleaned == "/" || cleaned == ".") return "Codex";
  return "Codex · " + cleaned.substr(cleaned.rfind('/') + 1);
}

}  // namespace

std::string canonicalJSON(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value) return std::string(text);
  std::string out;
  AppendCanonical(out, *value);
  return out;
}

std::string encodeNotification(const Notification& n) {
  json::Writer w;
  w.BeginObject()
      .Member("type", n.Type)
      .Member("thread-id", n.ThreadID)
      .Member("turn-id", n.TurnID)
      .Member("cwd", n.CWD)
      .Member("last-assistant-message", n.Message)
      .EndObject();
  return w.str();
}

Result<Reply> ParseNotification(std::string_view text, std::string_view ttl) {
  if (text.size() > kMaxNotificationSize) {
    return Fail(errors::New("Codex notification exceeds the supported size"));
  }
  Notification n;
  const json::Field fields[] = {
      {"type", &n.Type},
      {"thread-id", &n.ThreadID},
      {"turn-id", &n.TurnID},
      {"cwd", &n.CWD},
      {"last-assistant-message", &n.Message},
  };
  // Parsed once: the fallback key is written from the same value.
  Result<json::Value> value = json::Parse(text);
  if (Error err = value ? json::DecodeValue(*value, fields) : value.error()) {
    return Fail(errors::WithCause("invalid Codex notification JSON", err));
  }
  if (n.Type != kTurnComplete || platform::IsBlank(n.Message)) return Reply{};
  if (n.Message.size() > kMaxReplySize) {
    return Fail(errors::New("reply exceeds Tovelin's 1 MiB upload limit"));
  }
  // Without the turn's names only the same text, up to member order and white space, counts
  // as the same turn.
  std::string basis;
  if (!n.ThreadID.empty() && !n.TurnID.empty()) {
    basis = n.ThreadID + "\n" + n.TurnID;
  } else {
    AppendCanonical(basis, *value);
  }
  Reply reply;
  reply.title = notificationTitle(n.CWD);
  reply.content = std::move(n.Message);
  reply.ttl = std::string(ttl);
  reply.idempotencyKey = "codex-" + platform::Sha256Hex(basis);
  reply.deliver = true;
  return reply;
}

Error Chain(const platform::Context& ctx, const std::vector<std::string>& previous,
            const std::string& json) {
  if (previous.empty()) return Error();
  auto [limited, cancel] = platform::WithTimeout(ctx, previousNotifierLimit);
  std::vector<std::string> argv = previous;
  argv.push_back(json);
  Result<int> status = platform::RunSilently(limited, argv);
  cancel();
  if (status && *status == 0) return Error();
  // What went wrong is the user's notifier's business; the delivery goes on regardless.
  return errors::New("previous Codex notifier failed; Tovelin delivery is still attempted");
}

}  // namespace tovelin::codex
