/*
 * Tests lineReader against an in-memory ByteSource that can deliver few bytes per read and can
 * fail midway. The tests cover line splitting, offsets, the length limit, the counting of
 * passed-over lines and bounded memory. They then test readJSONLFrom on a temporary file, and
 * parseTimestamp and logParseError with tables. Expected offsets count terminators, and the chunk
 * sizes make lines straddle read and buffer boundaries.
 */
#include "parser/jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/log.h"

namespace quorlant::parser {
namespace {

namespace fs = std::filesystem;

// A short name for the reader's buffer size, used to build lines that cross buffer boundaries.
constexpr size_t kBuf = lineReader::kBufferSize;

// A source over an in-memory text, delivering at most `chunk` bytes per
// read, and failing with `failWith` once `failAfter` bytes were delivered.
ByteSource MemSource(std::string data, size_t chunk = SIZE_MAX, size_t failAfter = SIZE_MAX,
                     const char* failWith = "disk on fire") {
  // Position and text sit in shared pointers, so every copy of the returned std::function reads
  // from one position.
  auto pos = std::make_shared<size_t>(0);
  auto text = std::make_shared<std::string>(std::move(data));
  return [=](char* buf, size_t cap, size_t* n) -> util::Error {
    // Each read is capped by the caller's room, the chunk size, what is left and the failure
    // point; with the defaults, only the first three matter.
    size_t limit = std::min({cap, chunk, text->size() - *pos, failAfter - *pos});
    std::memcpy(buf, text->data() + *pos, limit);
    *pos += limit;
    *n = limit;
    // The error comes with the last bytes, as ByteSource allows. E.g. "a\nb\npartial\n" with chunk
    // 2 and failAfter 8 delivers 2, 2, 2 and 2 bytes, and the last read also returns the error.
    // There is no error when the failure point is at or past the end of the text.
    if (*pos == failAfter && failAfter < text->size()) return util::Error::New(failWith);
    return {};
  };
}

// The lines next returned, offset() after each one, and err() at the end.
struct Read {
  std::vector<std::string> lines;
  std::vector<int64_t> offsets;  // offset() after each line
  util::Error err;
};

Read ReadAll(lineReader& r) {
  Read out;
  while (auto line = r.next()) {
    out.lines.push_back(*line);
    out.offsets.push_back(r.offset());
  }
  out.err = r.err();
  return out;
}

TEST(LineReader, SplitsLinesAndTracksOffsets) {
  // Over two buffers long; with 1000-byte reads it is handed over as several fragments and
  // assembled.
  std::string big(kBuf * 2 + 17, 'x');
  std::string edge(kBuf - 1, 'y');  // "\r\n" straddles the first buffer's end
  struct Case {
    const char* name;
    std::string input;
    size_t chunk;
    std::vector<std::string> lines;
    std::vector<int64_t> offsets;
  } cases[] = {
      {"empty input", "", SIZE_MAX, {}, {}},
      {"blank lines only", "\n\r\n\n", SIZE_MAX, {}, {}},
      {"last line without terminator", "a\nbc", SIZE_MAX, {"a", "bc"}, {2, 4}},
      {"crlf stripped, lone cr kept", "a\r\nb\rc\n", SIZE_MAX, {"a", "b\rc"}, {3, 7}},
      {"trailing lone cr at end kept", "a\r", SIZE_MAX, {"a\r"}, {2}},
      {"blank lines advance offset", "a\n\n\nb\n", SIZE_MAX, {"a", "b"}, {2, 6}},
      {"one byte per read", "ab\r\ncd\n", 1, {"ab", "cd"}, {4, 7}},
      {"line longer than the buffer", big + "\nz\n", 1000, {big, "z"},
       {static_cast<int64_t>(big.size() + 1), static_cast<int64_t>(big.size() + 3)}},
      {"crlf split across buffers", edge + "\r\nq", SIZE_MAX, {edge, "q"},
       {static_cast<int64_t>(kBuf + 1), static_cast<int64_t>(kBuf + 2)}},
      {"exact buffer-sized last line", std::string(kBuf, 'w'), SIZE_MAX,
       {std::string(kBuf, 'w')}, {static_cast<int64_t>(kBuf)}},
  };
  // Offsets include terminators: in "a\r\nb\rc\n" the first line ends at 3 and the second at 7,
  // with its lone '\r' kept. In the straddle case the first buffer holds kBuf-1 'y's and the '\r',
  // so the first line ends at kBuf+1.
  for (const auto& c : cases) {
    lineReader r(MemSource(c.input, c.chunk));
    Read got = ReadAll(r);
    EXPECT_TRUE(got.err.ok()) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.offsets, c.offsets) << c.name;
  }
}

TEST(LineReader, DropsOverlongLinesWithoutAssemblingThem) {
  // With a small maximum, the limit is exact: a line of max bytes stays, one
  // byte more is dropped, and the offset still moves past it.
  const size_t max = 100;
  // ok fits exactly and tooLong is one byte over. huge spans more than three buffers, so it is
  // dropped across many fragments.
  std::string ok(max, 'a'), tooLong(max + 1, 'b'), huge(3 * kBuf + 5, 'c');
  // A dropped line is counted once its terminator shows it complete; one
  // the input ends in may still be being written.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    int64_t finalOffset;
    int dropped;
  } cases[] = {
      {"at the limit", ok + "\nx\n", {ok, "x"}, static_cast<int64_t>(max + 3), 0},
      {"one over the limit", tooLong + "\nx\n", {"x"}, static_cast<int64_t>(max + 4), 1},
      {"over several buffers", huge + "\r\nx", {"x"}, static_cast<int64_t>(huge.size() + 3), 1},
      {"over the limit at the end", "x\n" + tooLong, {"x"}, static_cast<int64_t>(max + 3), 0},
  };
  for (const auto& c : cases) {
    // Seven-byte reads spread every line over several fill calls.
    lineReader r(MemSource(c.input, 7), max);
    Read got = ReadAll(r);
    EXPECT_TRUE(got.err.ok()) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
    // Read past the end so that trailing skipped lines are counted too.
    EXPECT_EQ(r.offset(), c.finalOffset) << c.name;
    // "over the limit at the end" drops the 101-byte unterminated tail without counting it, yet
    // the offset reaches 103, the end of the input.
    EXPECT_EQ(r.skipped().LinesOverLimit, c.dropped) << c.name;
  }
}

TEST(LineReader, NextJSONCountsTheLinesItPassesOver) {
  // Well-formed JSON except that the string holds bytes that are not valid UTF-8; the test expects
  // the line to count as not JSON.
  const std::string badUTF8 = "{\"a\":\"\xff\xfe\"}";
  // 104 bytes, over the limit of 100 used below, so the line counts as over the limit, not as
  // not-JSON.
  const std::string tooLong = "[\"" + std::string(100, 'z') + "\"]";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    int notJSON, overLimit;
  } cases[] = {
      {"valid lines only", "{}\n[1]\n", {"{}", "[1]"}, 0, 0},
      {"blank lines are not counted", "\n{}\n\r\n", {"{}"}, 0, 0},
      {"not JSON between valid lines", "{}\nnot json\n[1]\n", {"{}", "[1]"}, 1, 0},
      {"invalid UTF-8 inside a string", badUTF8 + "\n{}\n", {"{}"}, 1, 0},
      {"white space only", "  \n{}\n", {"{}"}, 1, 0},
      {"complete bad last line", "{}\n{\"a\":\n", {"{}"}, 1, 0},
      {"unfinished last line", "{}\n{\"a\":", {"{}"}, 0, 0},
      {"over the limit and not JSON", tooLong + "\nnope\n{}\n", {"{}"}, 1, 1},
  };
  for (const auto& c : cases) {
    // Five-byte reads and a 100-byte limit. A line of spaces is not blank, so it is tested as JSON
    // and counted; an unterminated bad last line is not counted.
    lineReader r(MemSource(c.input, 5), 100);
    std::vector<std::string> lines;
    while (auto line = r.nextJSON()) lines.push_back(*line);
    EXPECT_TRUE(r.err().ok()) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(r.skipped().LinesNotJSON, c.notJSON) << c.name;
    EXPECT_EQ(r.skipped().LinesOverLimit, c.overLimit) << c.name;
  }
}

TEST(LineReader, ReadErrorEndsReadingAfterCompleteLines) {
  // Fails after delivering "a\nb\npar": the two lines are handed over, the
  // unfinished "par" is not, and the error is stored.
  lineReader r(MemSource("a\nb\npartial\n", 2, 8));
  Read got = ReadAll(r);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b"}));
  // 4 is the end of "b\n"; the broken-off "partial" moves neither the lines nor the offset.
  EXPECT_EQ(r.offset(), 4);
  ASSERT_FALSE(got.err.ok());
  EXPECT_EQ(got.err.message(), "disk on fire");
}

TEST(LineReader, OpenReportsMissingFile) {
  util::Result<lineReader> r = lineReader::Open("/nonexistent/dir/file.jsonl");
  ASSERT_FALSE(r.ok());
  // rfind at position 0 is a prefix test: the message must start with the wrapped path.
  EXPECT_EQ(r.error().message().rfind("open /nonexistent/dir/file.jsonl: ", 0), 0u)
      << r.error().message();
}

TEST(LineReader, ReadsAFileItOpened) {
  fs::path p = fs::path(testing::TempDir()) / "linereader_open.jsonl";
  std::ofstream(p, std::ios::binary) << "{\"a\":1}\r\n\n[2]";
  util::Result<lineReader> r = lineReader::Open(p.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  Read got = ReadAll(*r);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"a\":1}", "[2]"}));
  // 9 covers "{\"a\":1}\r\n", the blank line adds 1, and the unterminated "[2]" ends at 13.
  EXPECT_EQ(got.offsets, (std::vector<int64_t>{9, 13}));
  fs::remove(p);
}

// Resident memory of this process in bytes.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  // The second field of statm is the resident set in pages; the result is 0 when the file is
  // absent, which turns the memory check off.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// A huge corrupt line costs at most the maximum line length in memory: it is
// generated on the fly (never materialised) while resident memory is sampled.
// A small limit keeps the margin wide, so allocator and sanitizer caches
// cannot blur the difference between "bounded" and "held the whole line".
TEST(LineReader, OverlongLineMemoryIsBounded) {
  const size_t maxLine = 1u << 20;     // 1 MiB limit
  // The line is 128 times the limit, so a reader that held it would land far above the 48 MiB
  // margin.
  const size_t lineSize = 128u << 20;  // 128 MiB line
  const std::string tail = "\n{\"after\":true}\n";
  size_t produced = 0, tailPos = 0;
  const int64_t base = ResidentBytes();
  int64_t peak = base;
  // Samples resident memory before each read, so the peak covers the whole line; the generator
  // produces the line lazily, then the tail.
  ByteSource gen = [&](char* buf, size_t cap, size_t* n) -> util::Error {
    peak = std::max(peak, ResidentBytes());
    size_t k;
    if (produced < lineSize) {
      k = std::min(cap, lineSize - produced);
      std::memset(buf, 'x', k);
      produced += k;
    } else {
      k = std::min(cap, tail.size() - tailPos);
      std::memcpy(buf, tail.data() + tailPos, k);
      tailPos += k;
    }
    *n = k;
    return {};
  };
  lineReader r(std::move(gen), maxLine);
  Read got = ReadAll(r);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"after\":true}"}));
  // The offset passes the dropped line and the tail, i.e. every byte produced.
  EXPECT_EQ(r.offset(), static_cast<int64_t>(lineSize + tail.size()));
  // A reader that held the whole line would grow by over 128 MiB.
  if (base > 0) {
    // Runs only where ResidentBytes could read statm; 48 MiB leaves room for the 1 MiB line and
    // for allocator caches.
    EXPECT_LT(peak - base, int64_t{48} << 20) << "resident memory grew by " << (peak - base);
  }
}

class ReadJSONLFromTest : public testing::Test {
 protected:
  // Each call overwrites the one file and remembers its path for TearDown.
  std::string Write(const std::string& content) {
    path_ = (fs::path(testing::TempDir()) / "readjsonlfrom.jsonl").string();
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) fs::remove(path_);
  }
  std::string path_;
};

TEST_F(ReadJSONLFromTest, ConsumedStopsAtLastValidLine) {
  // Only lines before the last valid one are counted as skipped: the ones
  // after it are read again by the next read.
  struct Case {
    const char* name;
    std::string content;
    int64_t offset;
    std::vector<std::string> lines;
    int64_t consumed;
    int notJSON;
  } cases[] = {
      {"empty file", "", 0, {}, 0, 0},
      {"blank lines", "\n\n\r\n", 0, {}, 0, 0},
      {"two lines, no final terminator", "{\"a\":1}\n{\"b\":2}", 0,
       {"{\"a\":1}", "{\"b\":2}"}, 15, 0},
      {"resume at an offset", "{\"a\":1}\n{\"b\":2}\n", 8, {"{\"b\":2}"}, 8, 0},
      {"offset at the end", "{\"a\":1}\n", 8, {}, 0, 0},
      {"half-written last line", "{\"a\":1}\n{\"b\":", 0, {"{\"a\":1}"}, 8, 0},
      {"crlf terminator", "{\"a\":1}\r\n", 0, {"{\"a\":1}"}, 9, 0},
      {"invalid line inside", "{\"a\":1}\nnot json\n{\"b\":2}\n", 0,
       {"{\"a\":1}", "{\"b\":2}"}, 25, 1},
      {"invalid and blank lines after the last valid one", "{\"a\":1}\nxx\n\n", 0,
       {"{\"a\":1}"}, 8, 0},
      {"scalar lines are handed over", "42\n\"s\"\nnull\n", 0, {"42", "\"s\"", "null"}, 12, 0},
      {"white space only line is not JSON", "  \n[1]\n", 0, {"[1]"}, 7, 1},
  };
  for (const auto& c : cases) {
    // All cases share one file, rewritten with truncation. consumed counts from c.offset, so
    // resuming at 8 reports 8 for the 8-byte second line. A valid last line without a terminator
    // still counts: two 7-byte objects and one newline give 15.
    std::string path = Write(c.content);
    std::vector<std::string> got;
    JSONLReadResult res = readJSONLFrom(path, c.offset, [&](std::string&& l) {
      got.push_back(std::move(l));
    });
    EXPECT_TRUE(res.err.ok()) << c.name << ": " << res.err.message();
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(res.consumed, c.consumed) << c.name;
    // In "invalid and blank lines after the last valid one", the xx line comes after the last
    // handed-over line, so it is not counted and consumed stays 8.
    EXPECT_EQ(res.skipped.LinesNotJSON, c.notJSON) << c.name;
  }
}

TEST_F(ReadJSONLFromTest, LineLengthLimit) {
  // Uses the real 64 MiB limit, so the file written is about 128 MiB.
  const size_t max = lineReader::kMaxLineLength;
  // JSON strings of exactly the limit and one byte over it.
  std::string atLimit = "\"" + std::string(max - 2, 'a') + "\"";
  std::string overLimit = "\"" + std::string(max - 1, 'b') + "\"";
  std::string path = Write(overLimit + "\n{\"n\":1}\n" + atLimit + "\n");
  std::vector<size_t> sizes;
  JSONLReadResult res =
      readJSONLFrom(path, 0, [&](std::string&& l) { sizes.push_back(l.size()); });
  ASSERT_TRUE(res.err.ok()) << res.err.message();
  // The over-long first line is dropped; {"n":1} (7 bytes) and the at-limit string come through.
  EXPECT_EQ(sizes, (std::vector<size_t>{7, max}));
  EXPECT_EQ(res.skipped.LinesOverLimit, 1);
  // Every line, the dropped one included, lies up to the last handed-over line, so all bytes are
  // consumed.
  EXPECT_EQ(res.consumed, static_cast<int64_t>(overLimit.size() + 1 + 8 + atLimit.size() + 1));
}

TEST_F(ReadJSONLFromTest, OpenAndSeekErrors) {
  JSONLReadResult res = readJSONLFrom("/nonexistent/x.jsonl", 0, [](std::string&&) {});
  EXPECT_EQ(res.consumed, 0);
  EXPECT_EQ(res.err.message().rfind("open /nonexistent/x.jsonl: ", 0), 0u) << res.err.message();

  std::string path = Write("{}\n");
  // lseek rejects -1, and the handler must never run.
  res = readJSONLFrom(path, -1, [](std::string&&) { ADD_FAILURE() << "no line expected"; });
  EXPECT_EQ(res.consumed, 0);
  EXPECT_EQ(res.err.message().rfind("seek " + path + " to -1: ", 0), 0u) << res.err.message();

  // A directory opens but cannot be read: the read error is returned.
  res = readJSONLFrom(testing::TempDir(), 0, [](std::string&&) {});
  // The test checks only that some error is reported and that nothing is consumed, not the error's
  // text.
  EXPECT_FALSE(res.err.ok());
  EXPECT_EQ(res.consumed, 0);
}

util::Time T(int64_t y, int mo, int d, int h, int mi, int s, int ns = 0) {
  // Test inputs are valid civil times, so the result is dereferenced without a check.
  return *util::Time::FromCivil(y, mo, d, h, mi, s, ns);
}

TEST(ParseTimestamp, Table) {
  struct Case {
    const char* in;
    util::Time want;  // zero time: rejected
  } cases[] = {
      {"2024-05-01T10:20:30Z", T(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01T12:20:30.123456789+02:00", T(2024, 5, 1, 10, 20, 30, 123456789)},
      {"2024-05-01T10:20:30.5Z", T(2024, 5, 1, 10, 20, 30, 500000000)},
      {"2024-05-01 10:20:30", T(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01 10:20:30.25", T(2024, 5, 1, 10, 20, 30, 250000000)},
      {"2024-05-01T10:20:30,75Z", T(2024, 5, 1, 10, 20, 30, 750000000)},
      {"2024-05-01T10:20:30.123Z", T(2024, 5, 1, 10, 20, 30, 123000000)},
      {"2024-05-01T05:20:30-05:00", T(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01T10:20:30.1234567891Z", T(2024, 5, 1, 10, 20, 30, 123456789)},
      {"2024-01-01T00:30:00+01:00", T(2023, 12, 31, 23, 30, 0)},
      {"2024-02-29T00:00:00Z", T(2024, 2, 29, 0, 0, 0)},
      {"0001-01-01T00:00:00.000000001Z", T(1, 1, 1, 0, 0, 0, 1)},
      {"9999-12-31T23:59:59.999999999Z", T(9999, 12, 31, 23, 59, 59, 999999999)},
      // Rejected.
      {"", {}},
      {"2024-05-01", {}},
      {"1714558830", {}},
      {"2024-05-01T10:20:30", {}},          // T form needs a zone
      {"2024-05-01 10:20:30Z", {}},         // blank form has none
      {"2024-05-01t10:20:30Z", {}},
      {"2024-05-01T10:20:30z", {}},
      {"2024-05-01T10:20:30.Z", {}},
      {"2024-05-01T10:20:30+0200", {}},
      {"2024-05-01T10:20:30+24:00", {}},
      {"2024-05-01T10:20:30Z ", {}},
      {" 2024-05-01T10:20:30Z", {}},
      {"2024-13-01T10:20:30Z", {}},
      {"2023-02-29T10:20:30Z", {}},
      {"2024-05-01T24:00:00Z", {}},
      {"2024-05-01T10:60:00Z", {}},
      {"2024-05-01T10:20:60Z", {}},
      {"24-05-01T10:20:30Z", {}},
      {"2024-5-01T10:20:30Z", {}},
      // Instants outside the years the archive's text form holds.
      {"0000-12-31T23:59:59Z", {}},
      {"0001-01-01T00:30:00+01:00", {}},
      {"9999-12-31T23:30:00-01:00", {}},
  };
  // For example, 12:20:30+02:00 is 10:20:30 UTC, and a tenth fraction digit is dropped. On
  // 0001-01-01, 00:30+01:00 falls in year 0 and is rejected.
  for (const auto& c : cases) {
    util::Time got = parseTimestamp(c.in);
    EXPECT_EQ(got, c.want) << '"' << c.in << "\" gave " << got.FormatRFC3339Nano();
  }
}

TEST(LogParseError, QuotesAndTruncates) {
  // Captures the log lines for the assertions below.
  util::LogCapture cap;
  logParseError("yesterday \"noon\"");
  std::string long150(150, 'x');
  logParseError(long150);
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Quotes in the text are backslash-escaped in the message.
  EXPECT_EQ(lines[0], R"(unparseable timestamp "yesterday \"noon\"": no matching layout)");
  // 150 bytes are cut to the first 100, followed by "...".
  EXPECT_EQ(lines[1],
            "unparseable timestamp \"" + std::string(100, 'x') + "...\": no matching layout");
}

}  // namespace
}  // namespace quorlant::parser
