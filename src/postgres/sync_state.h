// Where the push engine keeps its own state: key/value text in the LOCAL
// archive, never in PostgreSQL, so machines push without coordinating.
#pragma once

#include <string>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::postgres {

// The watermark of the last complete push, in the millisecond form.
inline constexpr const char* kLastPushAtKey = "last_push_at";

class SyncStateStore {
 public:
  virtual ~SyncStateStore() = default;
  // The value of `key`; "" for a key never written.
  virtual util::Result<std::string> GetSyncState(const std::string& key) = 0;
  // Inserts the key or replaces its value.
  virtual util::Error SetSyncState(const std::string& key, const std::string& value) = 0;
};

}  // namespace quorlant::postgres
