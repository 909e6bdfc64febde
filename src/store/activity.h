// Bucket width of a session's activity timeline, shared with the PostgreSQL
// store's timeline. Pure function; safe from any thread.
#pragma once

#include <cstdint>

namespace quorlant::store {

// The bucket width in seconds for a session lasting the given number of
// seconds: the "nice" step (60, 120, 300, 600, 900, 1800, 3600, 7200) nearest
// to a thirtieth of it (the larger of two equally near), or the duration
// divided by 49 rounded up when the step would cut it into more than 50
// buckets. 60 for a duration of 0 or less.
int64_t SnapInterval(int64_t duration_seconds);

}  // namespace quorlant::store
