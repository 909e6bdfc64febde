// A text written as one JSON string literal, for the raw JSON the parsers
// store beside texts they built themselves (a tool's output, an object key),
// and the test that a JSON string holds a given text.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/json_path.h"

namespace quorlant::parser {

// The text in double quotes: '"' and '\' escaped with a backslash, the
// control characters below U+0020 as \b \f \n \r \t or \u00xx, everything
// else as it is (no \u escapes of non-ASCII characters). A byte that is not
// part of valid UTF-8 is written as U+FFFD, so the result is always valid
// JSON.
std::string JsonStringLiteral(std::string_view text);

// True when `literal`, the raw text of a JSON string from a valid document,
// is exactly what JsonStringLiteral writes for the text it decodes to (it
// uses no escapes other than those); *decodedLength is then that text's
// length in bytes. Lets a caller keep a literal as it stands instead of
// decoding and writing it again.
bool IsJsonStringLiteralAsWritten(std::string_view literal, size_t* decodedLength);

// True when `v` is a JSON string whose decoded text is `s`; decodes only
// when the string holds escapes.
bool JsonStringIs(util::JsonValue v, std::string_view s);

}  // namespace quorlant::parser
