/*
 * Builds errors as immutable nodes, each holding its full text and a pointer to the node it wraps;
 * Is walks that chain and compares node addresses.
 */
#include "util/error.h"

#include <cstdarg>

#include "util/strings.h"

namespace quorlant::util {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Wrapping an ok error gives ok, so a call site can wrap a result without testing it first.
  if (cause.ok()) return Error();
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::WrapText(std::string text, const Error& cause) {
  if (cause.ok()) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return New(std::move(s));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  // An ok target matches only an ok error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace quorlant::util
