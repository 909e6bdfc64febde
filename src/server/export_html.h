// A session as one self-contained HTML page (styles inside, no outside
// resources, no script beyond the colour-mode button): downloaded by the
// export endpoint and published as a gist file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/message.h"
#include "store/session.h"

namespace quorlant::server {

// The page of the session and its messages (in ordinal order). Every value
// is HTML-escaped except the formatted message content.
std::string generateExportHTML(const store::Session& s, const std::vector<store::Message>& msgs);

// Message content as page markup: the text HTML-escaped, then fenced code
// blocks, inline code, [Thinking] blocks and tool blocks turned into their
// elements.
std::string formatContentForExport(const std::string& content);

// True when the content holds nothing but thinking blocks and white space.
bool isThinkingOnly(const std::string& content);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(const std::string& s);

// A parsed RFC 3339 timestamp, kept in the offset it was written in.
struct ParsedTimestamp {
  int year, month, day, hour, minute, second;
};
// An RFC 3339 timestamp with up to nine fraction digits or none; nullopt
// for anything else.
std::optional<ParsedTimestamp> parseTimestamp(const std::string& text);
// "2024-05-01 13:02:03" in the timestamp's own offset; "" stays "", text
// that does not parse is returned unchanged.
std::string formatTimestamp(const std::string& text);
// "20240501"; "unknown" when absent, empty or not a timestamp.
std::string formatDateShort(const std::optional<std::string>& text);

// Every character other than an ASCII letter, digit, "_", "." or "-" as
// "_" (one per character, also for a multi-byte one).
std::string sanitizeFilename(const std::string& s);

}  // namespace quorlant::server
