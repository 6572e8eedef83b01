/*
 * Implements the error chain: four private node types give the plain, fixed-with-cause, prefixed
 * and two-error shapes, and the errors functions build them through Make. Is compares node
 * pointers down the Causes tree, and As, through detail::Find, tests each node's type in the same
 * depth-first order. SystemError and ErrnoText word system failures, and the two context sentinels
 * are defined here so that every module compares against the same nodes.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace tovelin::platform {

// Leaves have no causes, which ends the search in Find and Is.
std::vector<Error> ErrorNode::Causes() const { return {}; }

namespace {

class TextError : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class CauseError : public ErrorNode {
 public:
  CauseError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class WrapError : public ErrorNode {
 public:
  WrapError(std::string prefix, Error cause)
      : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  // The cause's message is built on each call, so nested wraps read "outer: inner: leaf".
  std::string Message() const override { return prefix_ + ": " + cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string prefix_;
  Error cause_;
};

class JoinError : public ErrorNode {
 public:
  JoinError(Error a, Error b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string Message() const override { return a_.Message() + "\n" + b_.Message(); }
  std::vector<Error> Causes() const override { return {a_, b_}; }

 private:
  Error a_, b_;
};

}  // namespace

namespace errors {

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(std::string_view prefix, Error cause) {
  return Make<WrapError>(std::string(prefix), std::move(cause));
}

Error WithCause(std::string message, Error cause) {
  return Make<CauseError>(std::move(message), std::move(cause));
}

Error Join(Error first, Error second) {
  // An empty side is dropped, so joining with success returns the other error unchanged and
  // joining two empties stays empty.
  if (!first) return second;
  if (!second) return first;
  return Make<JoinError>(std::move(first), std::move(second));
}

namespace detail {
const ErrorNode* Find(const Error& err, bool (*match)(const ErrorNode*)) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return nullptr;
  // Checks a node before its causes and the first cause before the second, so Wrap("x", Join(A,
  // B)) finds A's node before B's.
  if (match(node)) return node;
  for (const Error& cause : node->Causes()) {
    if (const ErrorNode* found = Find(cause, match)) return found;
  }
  return nullptr;
}
}  // namespace detail

bool Is(const Error& err, const Error& target) {
  const ErrorNode* node = err.node();
  // With either side empty, only empty against empty matches; Is(Error(), Error()) is true.
  if (node == nullptr || target.node() == nullptr) return node == target.node();
  // Pointer identity: two New("busy") calls make different nodes that never match each other.
  if (node == target.node()) return true;
  for (const Error& cause : node->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace errors

// Made once at startup; Is finds them by node address, so their text is only for display.
const Error ErrCanceled = errors::New("context canceled");
const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  // Lower-cases a leading capital only when the second character is not also a capital, so text
  // opening with an all-capital word keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SystemError::Message() const {
  std::string out = op_;
  // An empty path gives "op: reason" with no doubled space.
  if (!path_.empty()) out += " " + path_;
  return out + ": " + ErrnoText(code_);
}

Error SysError(std::string op, std::string path, int code) {
  return errors::Make<SystemError>(std::move(op), std::move(path), code);
}

bool IsNotExist(const Error& err) {
  // Finds the first SystemError anywhere in the chain, so wrapping does not hide a missing file.
  const SystemError* sys = errors::As<SystemError>(err);
  return sys != nullptr && sys->code() == ENOENT;
}

}  // namespace tovelin::platform
