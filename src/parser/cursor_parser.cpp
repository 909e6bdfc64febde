/*
 * Reads one Cursor agent transcript and turns it into a single parsed session. ParseCursorSession
 * opens the file without following a final link and stats the open descriptor. It reads one byte
 * past the size limit so that an oversized file shows itself, then lets isCursorJSONL choose
 * between parseCursorJSONL and parseCursorMessages. The text path splits lines into role blocks,
 * drops marker sections from assistant blocks and pulls the query out of user blocks; the JSON
 * path reads the role and message.content of each line. Both paths drop messages left empty and
 * then number the rest, and the session takes its id from the file name and its times from the
 * file's modification time.
 */
#include "parser/cursor_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "parser/claude_entries.h"
#include "parser/content.h"
#include "parser/digest.h"
#include "parser/discovery.h"
#include "parser/tool_category.h"
#include "platform/file_facts.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::Error;

constexpr std::string_view kCursorIDPrefix = "cursor:";
// Only a first non-blank byte at an offset below 4096 is probed; 4096 leading blanks make
// isCursorJSONL false.
constexpr size_t kFormatProbeBytes = 4096;

constexpr std::string_view kThinkingMarker = "[Thinking]";
constexpr std::string_view kToolCallMarker = "[Tool call] ";
constexpr std::string_view kToolResultMarker = "[Tool result]";

// Opens `path` for reading without following a final symbolic link, and
// without waiting on a FIFO; -1 with errno set on failure.
int openNoFollow(const std::string& path) {
  // A final link fails with ELOOP, reported under "open". O_NONBLOCK lets a FIFO open at once, so
  // the regular-file check can reject it.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Appends at most `limit` bytes from `fd` to the empty *out.
Error readAtMost(int fd, size_t limit, std::string* out) {
  // One 64 KiB scratch buffer is reused by every read.
  std::string buf(64 * 1024, '\0');
  while (out->size() < limit) {
    // Each read is capped so the total never passes `limit`. The caller passes the maximum plus
    // one, so a file of exactly the maximum reads in full and a larger one stops at maximum plus
    // one bytes.
    const size_t want = std::min(buf.size(), limit - out->size());
    ssize_t n = ::read(fd, buf.data(), want);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    // End of file ends the loop before `limit` is reached.
    if (n == 0) break;
    out->append(buf.data(), static_cast<size_t>(n));
  }
  return Error();
}

// Lines are joined with '\n' between them and no trailing one; no lines give "".
std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// The trimmed text inside the first <user_query> when the first
// </user_query> follows it, else the whole text trimmed.
std::string extractUserQuery(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  // Both tags are searched from the start on their own, so a closing tag before the opening one
  // keeps the whole text.
  const size_t open = text.find(kOpen), close = text.find(kClose);
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    // For "<user_query>x</user_query>", open is 0 and close is 13, so the length is 13 - 0 - 12 =
    // 1, giving "x".
    text = text.substr(open + kOpen.size(), close - open - kOpen.size());
  }
  return std::string(util::TrimSpace(text));
}

// The tool call marker ends in a blank, so a bare "[Tool call]" line is no marker and stays text.
bool isAssistantMarker(std::string_view trimmed) {
  return util::StartsWith(trimmed, kThinkingMarker) || util::StartsWith(trimmed, kToolCallMarker) ||
         util::StartsWith(trimmed, kToolResultMarker);
}

// A section's body runs over blank and indented lines; a marker or any
// other line that starts at the margin ends it.
bool isBlockBodyEnd(std::string_view line) {
  const std::string_view t = util::TrimSpace(line);
  if (isAssistantMarker(t)) return true;
  if (t.empty()) return false;
  // The trimmed text is non-empty here, so line[0] exists; only a raw leading space or tab keeps
  // the body going.
  return line[0] != ' ' && line[0] != '\t';
}

// A role and the raw lines after its role line, as views into the transcript's content.
struct cursorBlock {
  RoleType role;
  std::vector<std::string_view> lines;
};

std::vector<cursorBlock> splitCursorBlocks(const std::vector<std::string_view>& lines) {
  std::vector<cursorBlock> blocks;
  for (std::string_view line : lines) {
    const std::string_view t = util::TrimSpace(line);
    // Role lines are compared after trimming, so "  assistant:  " opens a block too.
    if (t == "user:") {
      blocks.push_back({RoleUser, {}});
    } else if (t == "assistant:") {
      blocks.push_back({RoleAssistant, {}});
    } else if (!blocks.empty()) {
      blocks.back().lines.push_back(line);
    }
  }
  return blocks;
}

// The text of an assistant block without its sections, whether it thought,
// and its tool calls (named, without ids or input).
ExtractedContent extractAssistantContent(const std::vector<std::string_view>& lines) {
  ExtractedContent out;
  std::vector<std::string_view> kept;
  // The index is advanced inside the loop: by one for a kept line, past the whole section for a
  // marker.
  for (size_t i = 0; i < lines.size();) {
    const std::string_view t = util::TrimSpace(lines[i]);
    if (util::StartsWith(t, kThinkingMarker)) {
      out.HasThinking = true;
    } else if (util::StartsWith(t, kToolCallMarker)) {
      // The name is the rest of the trimmed line, so trailing blanks never reach it.
      const std::string_view name = t.substr(kToolCallMarker.size());
      ParsedToolCall call;
      call.ToolName = std::string(name);
      call.Category = std::string(NormalizeToolCategory(name));
      out.ToolCalls.push_back(std::move(call));
    } else if (!util::StartsWith(t, kToolResultMarker)) {
      // Kept lines stay untrimmed, so indentation inside the text survives; only the joined whole
      // is trimmed.
      kept.push_back(lines[i++]);
      continue;
    }
    // The section's line and its body are left out.
    ++i;
    while (i < lines.size() && !isBlockBodyEnd(lines[i])) ++i;
  }
  out.Text = std::string(util::TrimSpace(joinLines(kept)));
  out.HasToolUse = !out.ToolCalls.empty();
  return out;
}

// A user's JSON Lines content: a text, or the non-empty texts of its "text"
// parts joined by lines; the user query of that.
std::string extractJSONLUserContent(util::JsonValue content) {
  // Plain string content goes straight to query extraction.
  if (content.IsString()) return extractUserQuery(content.String());
  std::vector<std::string> texts;
  // The callback returns true to keep iterating; parts of other types and empty texts are skipped.
  content.ForEachElement([&texts](util::JsonValue part) {
    if (jsonText(part.Key("type")) != "text") return true;
    std::string text = jsonText(part.Key("text"));
    if (!text.empty()) texts.push_back(std::move(text));
    return true;
  });
  // No text parts give "", which the caller then drops as an empty message.
  if (texts.empty()) return "";
  return extractUserQuery(joinLines(std::vector<std::string_view>(texts.begin(), texts.end())));
}

ParsedMessage makeMessage(RoleType role, ExtractedContent c) {
  ParsedMessage m;
  m.Role = std::move(role);
  // Content is trimmed once more here, and ContentLength is its byte count after trimming.
  m.Content = std::string(util::TrimSpace(c.Text));
  m.ContentLength = static_cast<int64_t>(m.Content.size());
  m.HasThinking = c.HasThinking;
  m.HasToolUse = c.HasToolUse;
  m.ToolCalls = std::move(c.ToolCalls);
  m.ToolResults = std::move(c.ToolResults);
  return m;
}

// Numbers messages 0, 1, 2, ... in order.
void numberMessages(std::vector<ParsedMessage>* messages) {
  // It runs after empty messages are filtered out, so ordinals have no gaps.
  for (size_t i = 0; i < messages->size(); ++i) (*messages)[i].Ordinal = static_cast<int>(i);
}

}  // namespace

std::string CursorSessionID(const std::string& path) {
  std::string base = PathBase(path);
  // Only the last extension goes: "a.b.txt" gives "cursor:a.b", and a name without a dot stays
  // whole.
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return std::string(kCursorIDPrefix) + base;
}

bool HasCursorJSONLTwin(const std::string& path) {
  if (!util::EndsWith(path, ".txt")) return false;
  // The four bytes of ".txt" are replaced by ".jsonl". IsRegularFile does not follow links, so a
  // linked twin does not count.
  return IsRegularFile(path.substr(0, path.size() - 4) + ".jsonl");
}

bool isCursorJSONL(std::string_view content) {
  const size_t limit = std::min(content.size(), kFormatProbeBytes);
  size_t i = 0;
  while (i < limit && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r' || content[i] == '\n')) {
    ++i;
  }
  // Empty content, or only blanks within the probe window, is not JSON Lines.
  if (i == limit) return false;
  // The line's end is searched over the whole content, so a first line starting inside the window
  // may run past it.
  const size_t end = content.find('\n', i);
  const std::string_view line =
      content.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  // An unfinished first line such as "{\"role\":" fails validation and selects the text format.
  return util::JsonValid(util::TrimSpace(line));
}

std::vector<ParsedMessage> parseCursorMessages(std::string_view content) {
  std::vector<ParsedMessage> out;
  for (const cursorBlock& b : splitCursorBlocks(util::Split(content, '\n'))) {
    ExtractedContent c;
    if (b.role == RoleUser) {
      c.Text = extractUserQuery(joinLines(b.lines));
    } else {
      c = extractAssistantContent(b.lines);
    }
    ParsedMessage m = makeMessage(b.role, std::move(c));
    // The text format never fills ToolResults, so only text or calls keep a message.
    if (m.Content.empty() && m.ToolCalls.empty()) continue;
    out.push_back(std::move(m));
  }
  numberMessages(&out);
  return out;
}

std::vector<ParsedMessage> parseCursorJSONL(std::string_view content, ParseWarnings* warnings) {
  std::vector<ParsedMessage> out;
  const std::vector<std::string_view> lines = util::Split(content, '\n');
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = util::TrimSpace(lines[k]);
    // Blank lines are skipped without a warning.
    if (line.empty()) continue;
    if (!util::JsonValid(line)) {
      // A last line without its line feed may still be being written.
      if (k + 1 < lines.size()) ++warnings->LinesNotJSON;
      continue;
    }
    const util::JsonValue obj = util::JsonValue::Of(line);
    const std::string role = jsonText(obj.Key("role"));
    const util::JsonValue content = obj.Get("message.content");
    // Lines of other roles, such as "system", and lines without message.content are skipped.
    if ((role != RoleUser.str() && role != RoleAssistant.str()) || !content.Exists()) continue;
    ExtractedContent c;
    if (role == RoleUser.str()) {
      c.Text = extractJSONLUserContent(content);
    } else {
      c = ExtractTextContent(content);
    }
    ParsedMessage m = makeMessage(RoleType(role), std::move(c));
    // Unlike the text format, a message carrying only tool results is kept.
    if (m.Content.empty() && m.ToolCalls.empty() && m.ToolResults.empty()) continue;
    out.push_back(std::move(m));
  }
  numberMessages(&out);
  return out;
}

util::Result<std::optional<ParseResult>> ParseCursorSession(const std::string& path,
                                                            const std::string& project,
                                                            const std::string& machine) {
  const int fd = openNoFollow(path);
  if (fd < 0) return Error::Wrap("open " + path, Error::New(std::strerror(errno)));
  // The descriptor is stat'ed, not the path, so the facts describe the file actually read.
  util::Result<platform::FileFacts> st = platform::StatOpenFile(fd);
  std::string data;
  Error readErr;
  // Only a regular file is read. The descriptor is closed before any of the returns below, so no
  // error path leaks it.
  if (st.ok() && st->Regular) {
    // A negative size clamps to 0, and the extra byte leaves room for the over-limit probe read.
    data.reserve(static_cast<size_t>(std::clamp<int64_t>(st->Size, 0, kMaxCursorTranscriptBytes) + 1));
    readErr = readAtMost(fd, kMaxCursorTranscriptBytes + 1, &data);
  }
  ::close(fd);
  // The checks run in this order: stat failure, then a file that is not regular, then a read
  // error, then size.
  if (!st.ok()) return Error::Wrap("stat " + path, st.error());
  if (!st->Regular) return Error::New("skip " + path + ": not a regular file");
  if (readErr) return Error::Wrap("read " + path, readErr);
  // This only happens when the read reached the maximum plus one bytes; for a 11 MiB file the
  // message reports 10485761.
  if (static_cast<int64_t>(data.size()) > kMaxCursorTranscriptBytes) {
    return Error::Format("skip %s: file too large (read %zu bytes, max %lld)", path.c_str(),
                         data.size(), static_cast<long long>(kMaxCursorTranscriptBytes));
  }

  ParseResult r;
  // The format follows the content, not the file extension.
  r.Messages = isCursorJSONL(data) ? parseCursorJSONL(data, &r.Warnings) : parseCursorMessages(data);
  // A transcript without messages is no error: the result is an empty optional.
  if (r.Messages.empty()) return std::optional<ParseResult>();

  ParsedSession& s = r.Session;
  s.ID = CursorSessionID(path);
  s.Project = project;
  s.Machine = machine;
  s.Agent = AgentCursor;
  // The session's message counts are filled from the parsed messages.
  countMessages(r.Messages, &s);
  s.StartedAt = util::Time::FromUnixNanos(st->MtimeNanos);
  s.EndedAt = s.StartedAt;
  // Oversized files returned earlier, so the hash covers every byte read.
  s.File = FileInfo{.Path = path, .Size = st->Size, .Mtime = st->MtimeNanos, .Hash = Sha256Hex(data)};
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace quorlant::parser
