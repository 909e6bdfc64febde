// The JSON Lines reader every JSONL parser uses, the resumable reader behind
// the incremental parses, and the one timestamp parser for agents' time texts.
//
// A lineReader is used by one thread at a time; the free functions are
// stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "parser/types.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::parser {

// Reads up to `cap` bytes into `buf` and sets *n to the number read; *n == 0
// with an ok error means the end of the input. A source may return bytes
// together with an error; the bytes are used before the error is reported.
using ByteSource = std::function<util::Error(char* buf, size_t cap, size_t* n)>;

// Splits a byte source into lines. Lines end at "\n" or "\r\n" (a lone "\r"
// stays part of the line); a last line without a terminator is a line.
//
// The input is read through one 64 KiB buffer. A line longer than the buffer
// is assembled in a reused line buffer up to the maximum line length; a line
// over that length is dropped fragment by fragment without being assembled,
// so no line ever costs more than the maximum in memory.
//
// The reader counts the bytes it takes from the source, so it knows the
// offset, relative to where reading began, of the end of the last complete
// line consumed (handed over, blank or dropped).
//
// It also counts the lines it passes over for good: over-long lines, and
// with nextJSON the lines that are not JSON. A last line that the input
// ends in the middle of (no terminator) is never counted, as it may still
// be being written.
class lineReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  static constexpr size_t kMaxLineLength = 64 * 1024 * 1024;

  // Reads from `source`.
  explicit lineReader(ByteSource source, size_t maxLine = kMaxLineLength);
  // Reads from an open file descriptor at its current position. With
  // `ownFd` the descriptor is closed when the reader is destroyed.
  explicit lineReader(int fd, bool ownFd = false, size_t maxLine = kMaxLineLength);
  ~lineReader();
  lineReader(lineReader&& other) noexcept;
  lineReader& operator=(lineReader&&) = delete;
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // Opens `path` for reading: a reader that owns the file, or the error
  // "open <path>: <cause>".
  static util::Result<lineReader> Open(const std::string& path);

  // The next non-empty line (an independent copy), or nullopt when reading
  // has ended. Blank lines and over-long lines are passed over (the latter
  // counted in skipped()) but still advance offset(). After nullopt, err()
  // tells a clean end (ok) from a read failure.
  std::optional<std::string> next();

  // As next(), but only lines that are one valid JSON value
  // (util::JsonValid); the others are passed over.
  std::optional<std::string> nextJSON();

  // The lines passed over so far (LinesOverLimit, LinesNotJSON).
  const ParseWarnings& skipped() const { return skipped_; }

  // The read error that ended reading; ok at a clean end of input.
  const util::Error& err() const { return err_; }

  // Bytes from where reading began to the end of the last complete line
  // consumed, terminator included.
  int64_t offset() const { return offset_; }

 private:
  // One line, possibly empty, into line_; false with *err on failure or at
  // the end of input (*err ok).
  bool readLine(util::Error* err);
  // The next fragment of the current line, at most one buffer's worth,
  // terminator stripped. *complete is false while the line continues.
  // Returns false at the end of input or on error (*err set).
  bool readFragment(std::string_view* frag, bool* complete, util::Error* err);
  // Refills the buffer; false when nothing more could be read.
  bool fill(util::Error* err);

  ByteSource source_;
  int fd_ = -1;
  bool ownFd_ = false;
  size_t maxLine_;
  std::string buf_;       // kBufferSize bytes
  size_t start_ = 0;      // first unread byte in buf_
  size_t end_ = 0;        // one past the last byte read into buf_
  bool eof_ = false;      // the source reported the end of input
  bool terminated_ = false;  // the last complete line ended with a terminator
  util::Error pending_;   // a source error to report once the buffer is drained
  int64_t count_ = 0;     // bytes taken from the source
  std::string line_;      // reused line buffer
  util::Error err_;
  int64_t offset_ = 0;
  ParseWarnings skipped_;
};

// What readJSONLFrom consumed and how it ended.
struct JSONLReadResult {
  // Bytes from the start offset to the end of the last valid JSON line
  // handed over (terminator included); the caller's next resume point is
  // offset + consumed.
  int64_t consumed = 0;
  // The lines passed over before that point (LinesOverLimit, LinesNotJSON).
  ParseWarnings skipped;
  // "open <path>: ...", "seek <path> to <offset>: ...", or the read error
  // that ended reading; ok at a clean end.
  util::Error err;
};

// Reads `path` from byte `offset` and calls `handler` with every line that is
// one syntactically valid JSON value (any type). Lines that are blank, too
// long or not valid JSON (such as a line still being written) are passed
// over and do not move `consumed`, so the next read sees them again; only
// those before the last valid line are counted in `skipped`.
JSONLReadResult readJSONLFrom(const std::string& path, int64_t offset,
                              const std::function<void(std::string&& line)>& handler);

// Parses an agent's time text into UTC. Accepted, whole text only:
//   YYYY-MM-DDTHH:MM:SS[fraction](Z|+HH:MM|-HH:MM)
//   YYYY-MM-DD HH:MM:SS[fraction]            (no zone: read as UTC)
// where the fraction is "." or "," and one or more digits (kept to the
// nanosecond). Anything else, the empty text, and instants outside
// 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999999Z give the zero time.
// Logs nothing.
util::Time parseTimestamp(std::string_view text);

// Logs one unparseable time text to the process log:
// `unparseable timestamp "<text>": no matching layout`, the text cut to its
// first 100 bytes followed by "..." when longer.
void logParseError(std::string_view text);

}  // namespace quorlant::parser
