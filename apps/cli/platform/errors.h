// Error values: an empty Error means success; a non-empty one is an immutable chain of nodes
// that callers inspect by identity (Is) or by node type (As), never by parsing messages.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovelin::platform {

class Error;

// One link of an error chain. Typed errors derive from it and carry their own fields.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps: none for a leaf, one for a wrap, two for a join.
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace errors {

Error New(std::string text);
// "prefix: cause", with the cause reachable through Is and As.
Error Wrap(std::string_view prefix, Error cause);
// A fixed message that still keeps its cause reachable (for wordings where the cause's text
// stands inside the sentence, or is deliberately left out of it).
Error WithCause(std::string message, Error cause);
// Both errors, their messages on two lines, the first one first; either may be empty.
Error Join(Error first, Error second);

// Whether target's node appears anywhere in err's chain.
bool Is(const Error& err, const Error& target);

// The first node of type T in err's chain, or nullptr.
template <typename T>
const T* As(const Error& err);

namespace detail {
const ErrorNode* Find(const Error& err, bool (*match)(const ErrorNode*));
}

template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(
      detail::Find(err, [](const ErrorNode* n) { return dynamic_cast<const T*>(n) != nullptr; }));
}

template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace errors

// Sentinels shared across modules.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A failed system call, worded as "<op> <path>: <reason>".
class SystemError : public ErrorNode {
 public:
  SystemError(std::string op, std::string path, int code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int code_;
};

// Builds a SystemError from errno-style code; path may be empty.
Error SysError(std::string op, std::string path, int code);
// True when err wraps a SystemError for a missing entry.
bool IsNotExist(const Error& err);
// The lower-cased strerror text, as it stands after "op path: ".
std::string ErrnoText(int code);

}  // namespace tovelin::platform
