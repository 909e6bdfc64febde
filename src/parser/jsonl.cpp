/*
 * Splits a byte source into lines through one fixed buffer. fill compacts and refills the buffer,
 * and readFragment cuts out a newline-ended piece or a whole-buffer piece of a longer line.
 * readLine assembles these pieces up to maxLine_ or drops the line, and next and nextJSON skip
 * empty and non-JSON lines. count_ minus the bytes still buffered gives offset(), which
 * readJSONLFrom turns into a resume point.
 */
#include "parser/jsonl.h"

#include "parser/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/json_path.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

util::Error ErrnoError(int e) { return util::Error::New(std::strerror(e)); }

// Retries a read cut short by a signal; a zero-byte read returns *n == 0 with no error, which fill
// takes as the end of input.
ByteSource FdSource(int fd) {
  return [fd](char* buf, size_t cap, size_t* n) -> util::Error {
    for (;;) {
      ssize_t got = ::read(fd, buf, cap);
      if (got >= 0) {
        *n = static_cast<size_t>(got);
        return {};
      }
      if (errno == EINTR) continue;
      *n = 0;
      return util::Error::Wrap("read", ErrnoError(errno));
    }
  };
}

}  // namespace

lineReader::lineReader(ByteSource source, size_t maxLine)
    : source_(std::move(source)), maxLine_(maxLine), buf_(kBufferSize, '\0') {
  line_.reserve(kBufferSize);
}

// Delegates to the source constructor, then records the descriptor only so that the destructor can
// close it when owned.
lineReader::lineReader(int fd, bool ownFd, size_t maxLine) : lineReader(FdSource(fd), maxLine) {
  fd_ = fd;
  ownFd_ = ownFd;
}

lineReader::~lineReader() {
  if (ownFd_ && fd_ >= 0) ::close(fd_);
}

lineReader::lineReader(lineReader&& o) noexcept
    : source_(std::move(o.source_)),
      fd_(o.fd_),
      ownFd_(o.ownFd_),
      maxLine_(o.maxLine_),
      buf_(std::move(o.buf_)),
      start_(o.start_),
      end_(o.end_),
      eof_(o.eof_),
      terminated_(o.terminated_),
      pending_(std::move(o.pending_)),
      count_(o.count_),
      line_(std::move(o.line_)),
      err_(std::move(o.err_)),
      offset_(o.offset_),
      skipped_(o.skipped_) {
  // Only one reader may close the descriptor; the moved source still reads the same fd.
  o.fd_ = -1;
  o.ownFd_ = false;
}

util::Result<lineReader> lineReader::Open(const std::string& path) {
  int fd = OpenRegularFile(path);  // never blocks on a FIFO
  if (fd < 0) return util::Error::Wrap("open " + path, OpenFailure(errno));
  return lineReader(fd, /*ownFd=*/true);
}

bool lineReader::fill(util::Error* err) {
  // Unread bytes move to the front so that the free space after them is as large as possible.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < buf_.size()) {
    size_t n = 0;
    util::Error e = source_(buf_.data() + end_, buf_.size() - end_, &n);
    if (n > buf_.size() - end_) n = buf_.size() - end_;  // a misbehaving source
    end_ += n;
    count_ += static_cast<int64_t>(n);
    // The error waits in pending_ so that the bytes delivered with it are split into lines first;
    // the result is true if any bytes arrived.
    if (!e.ok()) {
      pending_ = e;
      return n > 0;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    return true;
  }
  return true;
}

bool lineReader::readFragment(std::string_view* frag, bool* complete, util::Error* err) {
  for (;;) {
    const char* base = buf_.data();
    size_t avail = end_ - start_;
    const void* nl = avail ? std::memchr(base + start_, '\n', avail) : nullptr;
    if (nl != nullptr) {
      // One '\r' right before the newline is dropped; a '\r' anywhere else stays in the line.
      size_t i = static_cast<size_t>(static_cast<const char*>(nl) - base);
      std::string_view f(base + start_, i - start_);
      start_ = i + 1;
      if (!f.empty() && f.back() == '\r') f.remove_suffix(1);
      *frag = f;
      *complete = true;
      terminated_ = true;
      return true;
    }
    if (avail == buf_.size()) {
      // A full buffer without a terminator: hand it over as a fragment of a
      // longer line. A final "\r" is kept back so that a "\r\n" split across
      // two buffers is still recognised as the terminator.
      size_t n = avail;
      if (base[end_ - 1] == '\r') --n;
      *frag = std::string_view(base + start_, n);
      start_ += n;
      *complete = false;
      return true;
    }
    if (!pending_.ok()) {
      // A read error ends reading; bytes of an unfinished line are not a line.
      *err = pending_;
      return false;
    }
    if (eof_) {
      if (avail > 0) {
        // The last line, without a terminator.
        *frag = std::string_view(base + start_, avail);
        start_ = end_;
        *complete = true;
        terminated_ = false;
        return true;
      }
      *err = util::Error();
      return false;
    }
    fill(err);
  }
}

bool lineReader::readLine(util::Error* err) {
  line_.clear();
  bool skipping = false;
  for (;;) {
    std::string_view frag;
    bool complete = false;
    if (!readFragment(&frag, &complete, err)) {
      // The end of input finishes a line that has begun; an error does not.
      if (err->ok() && (!line_.empty() || skipping)) {
        if (skipping) line_.clear();
        terminated_ = false;
        offset_ = count_ - static_cast<int64_t>(end_ - start_);
        return true;
      }
      return false;
    }
    if (!skipping) {
      size_t need = line_.size() + frag.size();
      // Past maxLine_, the line is cleared and later fragments are ignored, so line_ never holds
      // more than maxLine_ bytes.
      if (need <= maxLine_) {
        if (need > line_.capacity()) {
          // Grow geometrically but never past the maximum line length.
          line_.reserve(std::min(maxLine_, std::max(need, 2 * line_.capacity())));
        }
        line_.append(frag);
      } else {
        line_.clear();
        skipping = true;
      }
    }
    if (complete) {
      if (skipping) {
        line_.clear();
        if (terminated_) ++skipped_.LinesOverLimit;
      }
      // Bytes taken minus bytes unread: for "a\n\n\nb\n" read at once, after "a" count_ is 6 and 4
      // bytes are unread, so the offset is 2.
      offset_ = count_ - static_cast<int64_t>(end_ - start_);
      return true;
    }
  }
}

std::optional<std::string> lineReader::next() {
  for (;;) {
    util::Error e;
    if (!readLine(&e)) {
      if (!e.ok()) err_ = e;
      return std::nullopt;
    }
    // Blank and dropped lines come back empty and are read past; the return copies line_, which is
    // reused.
    if (!line_.empty()) return line_;
  }
}

std::optional<std::string> lineReader::nextJSON() {
  while (std::optional<std::string> line = next()) {
    if (util::JsonValid(*line)) return line;
    // terminated_ still describes this line, so a not-JSON line that the input ends in is not
    // counted.
    if (terminated_) ++skipped_.LinesNotJSON;
  }
  return std::nullopt;
}

JSONLReadResult readJSONLFrom(const std::string& path, int64_t offset,
                              const std::function<void(std::string&& line)>& handler) {
  JSONLReadResult res;
  int fd = OpenRegularFile(path);  // never blocks on a FIFO
  if (fd < 0) {
    res.err = util::Error::Wrap("open " + path, OpenFailure(errno));
    return res;
  }
  // A negative offset makes lseek fail. errno is saved before close, and the fd is closed here
  // because no reader owns it yet.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    res.err = util::Error::Wrap(
        util::Sprintf("seek %s to %lld", path.c_str(), static_cast<long long>(offset)),
        ErrnoError(e));
    return res;
  }
  lineReader reader(fd, /*ownFd=*/true);
  while (std::optional<std::string> line = reader.nextJSON()) {
    handler(std::move(*line));
    // consumed moves only after a handed-over line, so trailing blank, over-long or invalid lines
    // stay unconsumed and are read again. The reader's offset counts from the start offset.
    res.consumed = reader.offset();
    // What lies before a handed-over line is never read again.
    res.skipped = reader.skipped();
  }
  res.err = reader.err();
  return res;
}

}  // namespace quorlant::parser
