// Error values: a short lower-case context, a colon and the cause.
//
// An Error is either ok (the default) or carries a message and an optional
// cause. Sentinel errors ("session excluded", "invalid cursor", ...) are made
// once with Error::Sentinel and recognised by identity through any number of
// wrappings with Is(), so callers never compare message text.
//
// Error is a small immutable value (one shared pointer); copying is cheap and
// it is safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorlant::util {

class Error {
 public:
  Error() = default;  // ok

  // A new error with the given text.
  static Error New(std::string message);
  // A distinguished error to be held in a global and matched with Is().
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // "context: <cause text>", with cause still recognisable by Is().
  // Wrapping an ok error yields an ok error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with exactly the given text that still Is(cause), for texts in
  // which the cause is not last (Go's "%w: detail"). Ok cause gives ok.
  static Error WrapText(std::string text, const Error& cause);
  // printf-style message.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when failed

  // The whole text, causes included. Empty when ok.
  const std::string& message() const;

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;                  // full text, causes included
    std::shared_ptr<const Node> cause;  // wrapped error, may be null
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace quorlant::util
