// Result<T>: a value or an Error (GCC 12 has no std::expected).
//
//   Result<Session> r = store.GetSession(ctx, id);
//   if (!r.ok()) return Error::Wrap("loading session", r.error());
//   Use(*r);
//
// Functions that return no value return a plain util::Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "util/error.h"

namespace quorlant::util {

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(!error_.ok() && "Result built from an ok Error");
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quorlant::util
