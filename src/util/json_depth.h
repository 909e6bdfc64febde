// How deeply a JSON text nests, measured without parsing it.
//
// Callers that hand stored JSON to a recursive parser or writer check the
// depth first, so that one pathological value cannot exhaust a thread's
// stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorlant::util {

// The largest number of arrays and objects open at once in `text`: 0 for a
// scalar, 1 for {"a":1}, 2 for [[1]]. Brackets inside strings do not count.
// One pass over the bytes, no recursion and no allocation; text that is not
// JSON gives the depth its brackets reach.
size_t JsonNestingDepth(std::string_view text);

}  // namespace quorlant::util
