#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "parser/claude_entries.h"
#include "parser/claude_parser.h"
#include "parser/fs.h"
#include "parser/jsonl.h"
#include "util/json_path.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::parser {

const util::Error errIncrementalDAG = util::Error::Sentinel("incremental parse: DAG uuid detected");

namespace {

util::Error SysError(int e) { return util::Error::New(std::strerror(e)); }

constexpr size_t kBackChunk = 64 * 1024;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool PreadFull(int fd, char* buf, size_t n, int64_t at, util::Error* err) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = util::Error::Wrap("read", SysError(errno));
      return false;
    }
    if (r == 0) {
      *err = util::Error::New("read: unexpected end of file");
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads the lines before a position backwards, through a window of the file
// that grows towards its start (at least 64 KiB, doubling), so a run of short
// lines is read once and a long line costs its own length. A line longer
// than the line reader's limit is skipped without being held whole.
class BackwardLines {
 public:
  BackwardLines(int fd, int64_t end) : fd_(fd), pos_(end), winStart_(end) {}

  // The line that ends at the current position (terminator excluded), and
  // moves before it. False at the start of the file, or on a read error
  // (*err set).
  bool Prev(std::string* line, bool* tooLong, util::Error* err) {
    line->clear();
    *tooLong = false;
    if (pos_ <= 0) return false;
    if (win_.empty() && !Extend(err)) return false;
    size_t lineEnd = win_.size();
    const bool newline = win_.back() == '\n';
    if (newline) --lineEnd;
    size_t start = 0;
    for (;;) {
      const void* nl = memrchr(win_.data(), '\n', lineEnd);
      if (nl != nullptr) {
        start = static_cast<size_t>(static_cast<const char*>(nl) - win_.data()) + 1;
        break;
      }
      if (winStart_ == 0) break;
      if (lineEnd > lineReader::kMaxLineLength) return SkipLongLine(tooLong, err);
      const size_t before = win_.size();
      if (!Extend(err)) return false;
      lineEnd += win_.size() - before;
    }
    if (lineEnd - start > lineReader::kMaxLineLength) {
      *tooLong = true;
    } else {
      line->assign(win_, start, lineEnd - start);
      if (newline && !line->empty() && line->back() == '\r') line->pop_back();
    }
    win_.resize(start);
    pos_ = winStart_ + static_cast<int64_t>(start);
    return true;
  }

 private:
  // Prepends the bytes before the window.
  bool Extend(util::Error* err) {
    const size_t want = std::max(kBackChunk, win_.size());
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), winStart_));
    std::string more(n, '\0');
    if (!PreadFull(fd_, more.data(), n, winStart_ - static_cast<int64_t>(n), err)) return false;
    more += win_;
    win_.swap(more);
    winStart_ -= static_cast<int64_t>(n);
    return true;
  }

  // Drops the over-long line whose tail fills the window and finds its start.
  bool SkipLongLine(bool* tooLong, util::Error* err) {
    *tooLong = true;
    win_.clear();
    std::string chunk(kBackChunk, '\0');
    while (winStart_ > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBackChunk), winStart_));
      const int64_t from = winStart_ - static_cast<int64_t>(n);
      if (!PreadFull(fd_, chunk.data(), n, from, err)) return false;
      winStart_ = from;
      if (const void* nl = memrchr(chunk.data(), '\n', n)) {
        const size_t keep = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
        win_.assign(chunk, 0, keep);
        break;
      }
    }
    pos_ = winStart_ + static_cast<int64_t>(win_.size());
    return true;
  }

  int fd_;
  int64_t pos_;       // lines before this position are still to be read
  int64_t winStart_;  // the window holds the file's bytes [winStart_, pos_)
  std::string win_;
};

// The last user or assistant entry before `offset`: *found, and its uuid.
bool LastEntryBefore(int fd, int64_t offset, bool* found, std::string* uuid, util::Error* err) {
  *found = false;
  BackwardLines lines(fd, offset);
  std::string line;
  bool tooLong;
  while (lines.Prev(&line, &tooLong, err)) {
    if (tooLong || line.empty() || !util::JsonValid(line)) continue;
    ClaudeLineFields f = readClaudeLineFields(line);
    std::string kind = jsonText(f.type);
    if (kind == "user" || kind == "assistant") {
      *found = true;
      *uuid = jsonText(f.uuid);
      return true;
    }
  }
  return err->ok();
}

}  // namespace

util::Result<IncrementalResult> ParseClaudeSessionFrom(const std::string& path, int64_t offset,
                                                       int startOrdinal) {
  auto readError = [&](const util::Error& cause) {
    return util::Error::Wrap(
        util::Sprintf("reading claude %s from offset %lld", path.c_str(), static_cast<long long>(offset)),
        cause);
  };
  // Opened here too, only as a regular file, for the read-back below.
  int fd = OpenRegularFile(path);
  if (fd < 0) return readError(util::Error::Wrap("open " + path, OpenFailure(errno)));
  FdCloser closer{fd};

  std::vector<dagEntry> entries;
  util::Time latest;
  JSONLReadResult read = readJSONLFrom(path, offset, [&](std::string&& line) {
    ClaudeLineFields f = readClaudeLineFields(line);
    util::Time ts = extractTimestamp(f);
    if (!ts.IsZero() && ts > latest) latest = ts;
    std::string kind = jsonText(f.type);
    if (kind == "user" || kind == "assistant") {
      entries.push_back(
          makeDagEntry(f, kind == "user", startOrdinal + static_cast<int>(entries.size()), ts));
    }
  });
  if (!read.err.ok()) return readError(read.err);

  IncrementalResult out;
  out.Warnings = read.skipped;
  if (entries.empty()) {
    out.EndedAt = latest;
    out.Consumed = read.consumed;
    return out;
  }

  // The appended entries must form one straight chain.
  const dagEntry* firstWithUuid = nullptr;
  const std::string* prevUuid = nullptr;
  bool someLackUuid = false;
  for (const dagEntry& e : entries) {
    if (e.uuid.empty()) {
      someLackUuid = true;
      continue;
    }
    if (prevUuid != nullptr && e.parentUuid != *prevUuid) return errIncrementalDAG;
    if (firstWithUuid == nullptr) firstWithUuid = &e;
    prevUuid = &e.uuid;
  }

  // And they must continue where the earlier part ended: a rewind made after
  // the last read hangs its first entry from an older one, and a full parse
  // would file it on another branch. When the entry before the offset carries
  // a uuid, the full parse may walk the file as a tree, so an appended entry
  // without one (which would turn the walk into file order) is refused too.
  // When it carries none, the file is read in file order either way.
  if (offset > 0) {
    bool found = false;
    std::string lastUuid;
    util::Error err;
    if (!LastEntryBefore(fd, offset, &found, &lastUuid, &err)) return readError(err);
    if (found && !lastUuid.empty()) {
      if (someLackUuid) return errIncrementalDAG;
      if (firstWithUuid->parentUuid != lastUuid) return errIncrementalDAG;
    }
  }

  util::Time lastEntryTime;
  for (dagEntry& e : entries) {
    if (!e.timestamp.IsZero()) lastEntryTime = e.timestamp;
    if (!e.message) continue;
    e.message->Ordinal = startOrdinal + static_cast<int>(out.Messages.size());
    out.Messages.push_back(std::move(*e.message));
  }
  out.EndedAt = laterTime(latest, lastEntryTime);
  out.Consumed = read.consumed;
  return out;
}

ClaudeProjectHints ExtractClaudeProjectHints(const std::string& path) {
  return readProjectHints(path, /*skipMeta=*/false);
}

}  // namespace quorlant::parser
