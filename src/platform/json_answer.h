// Reading a service's JSON answer into a plain record, with the rules such
// answers need: keys the record does not name are ignored, an absent or
// null key leaves the field as it is, and a value of another kind is an
// error (the first one is kept).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::platform {

class JSONAnswer {
 public:
  // Fails unless `body` is a JSON object; the text null reads as an empty one.
  static util::Result<JSONAnswer> Parse(std::string_view body);

  void String(const char* key, std::string* out);
  void Int(const char* key, int64_t* out);
  // The member object `key` (an empty one when absent or null).
  JSONAnswer Object(const char* key);
  // The elements of the array `key`; each must be an object (or null).
  std::vector<JSONAnswer> Objects(const char* key);

  // The first kind mismatch met by the readers above (this object's and its
  // children's are separate).
  const util::Error& error() const { return err_; }

 private:
  struct Value;
  explicit JSONAnswer(std::shared_ptr<const Value> v) : v_(std::move(v)) {}
  std::shared_ptr<const Value> v_;
  util::Error err_;
};

}  // namespace quorlant::platform
