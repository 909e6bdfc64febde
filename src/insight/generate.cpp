/*
 * Runs one of three command-line agents on a prompt and turns its output into a Result of text,
 * agent name and model. GenerateStream checks the agent name, finds the executable on the search
 * path and dispatches. claude's whole standard output is read, then parsed as one JSON object or
 * as JSON lines, while codex and gemini output is parsed line by line from a stream over the pipe.
 * Each run collects standard error on its own thread, and standard output is read to the end or
 * drained before that thread's result and the process are waited on, so the tool is not left
 * blocked on a full pipe.
 */
#include "insight/generate.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <vector>

#include "insight/tool_process.h"
#include "platform/launch.h"
#include "util/strings.h"

namespace quorlant::insight {

using nlohmann::json;
using util::Error;

namespace {

// Byte cap on claude's standard output as logged; truncateLogLine notes how much was cut.
constexpr int kClaudeLogLimit = 16384;
const char kGeminiModel[] = "gemini-3.1-pro-preview";

// An input stream over a pipe's read end. A read error sets badbit; the
// errno is kept for the message.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}
  int lastErrno() const { return errno_; }

 protected:
  // Refills the buffer with one read, retrying on EINTR; zero bytes means end of stream. The throw
  // reaches callers only because the streams built on this buffer enable badbit exceptions, and
  // forEachLine catches it.
  int_type underflow() override {
    while (true) {
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        errno_ = errno;
        throw std::ios_base::failure(std::strerror(errno_));
      }
      if (n == 0) return traits_type::eof();
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(buf_[0]);
    }
  }

 private:
  int fd_;
  int errno_ = 0;
  char buf_[65536];
};

// Reads and drops the rest of a pipe so the tool never blocks on it.
void drain(int fd) {
  char buf[65536];
  while (true) {
    // Stops at end of file or at any error other than EINTR; called after a reader gives up, so
    // the tool can still finish writing and exit.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void emitLog(const LogFunc& log, const char* stream, std::string_view text) {
  // Surrounding space is trimmed and blank text is not logged; nothing happens without a callback.
  const std::string_view line = util::TrimSpace(text);
  if (log && !line.empty()) log(LogEvent{stream, std::string(line)});
}

// Reads lines until the end; a read failure ends it with an error (the
// partial line is dropped). `each` gets every line with trailing "\r\n"
// removed and may stop the reading by returning an error.
Error forEachLine(std::istream& in, const std::function<Error(std::string&)>& each) {
  std::string line;
  try {
    while (std::getline(in, line)) {
      // The callback gets a mutable line, so it can trim it and move the text out.
      if (Error e = each(line)) return e;
    }
    // Covers a stream without badbit exceptions, where a read error only sets badbit and ends the
    // loop.
    if (in.bad()) return Error::Wrap("read stream", Error::New("input/output error"));
  } catch (const std::ios_base::failure& e) {
    return Error::Wrap("read stream", Error::New(e.what()));
  }
  return Error();
}

// Collects standard error line by line on a thread of its own; the future
// gives the lines joined with "\n" once the stream has ended.
std::future<std::string> collectStreamLines(int fd, const char* stream, const LogFunc& log) {
  // fd, stream and log are copied into the task, since it outlives this call.
  return std::async(std::launch::async, [fd, stream, log] {
    FdBuf buf(fd);
    std::istream in(&buf);
    in.exceptions(std::ios_base::badbit);
    std::vector<std::string> lines;
    Error err = forEachLine(in, [&](std::string& line) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) return Error();
      emitLog(log, "stderr", line);
      lines.push_back(std::move(line));
      return Error();
    });
    if (err) {
      emitLog(log, "stderr", util::Sprintf("read %s: %s", stream, err.message().c_str()));
      // Drains after a read failure, so the tool is not left blocked writing to standard error.
      drain(fd);
    }
    std::string joined;
    // Joined with "\n" and no trailing newline; blank lines were already dropped.
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    return joined;
  });
}

bool blank(const std::string& s) { return util::TrimSpace(s).empty(); }

std::string textAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string nestedText(const json& obj, const char* outer, const char* inner) {
  auto it = obj.find(outer);
  return it != obj.end() && it->is_object() ? textAt(*it, inner) : std::string();
}

// The line as a JSON object, or null when it is none.
json objectOf(const std::string& line) {
  // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object and
  // so becomes null.
  json v = json::parse(line, nullptr, false);
  return v.is_object() ? v : json();
}

// The empty string after --tools is passed as an argument of its own.
const std::vector<std::string> kClaudeArgs = {
    "-p", "--output-format", "json", "--no-session-persistence", "--tools", ""};
const std::vector<std::string> kCodexArgs = {
    "exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "--ephemeral", "-"};
const std::vector<std::string> kGeminiArgs = {"--model", kGeminiModel, "--output-format",
                                              "stream-json", "--sandbox"};
const std::vector<std::string> kToolEnv = {"CLAUDE_NO_SOUND=1"};

// A started tool with its standard-error collector.
struct Run {
  std::unique_ptr<ToolProcess> proc;
  std::future<std::string> stderrText;
};

util::Result<Run> startTool(const util::Context& ctx, const std::string& name,
                            const std::string& path, const std::vector<std::string>& args,
                            const std::string& prompt, const LogFunc& log) {
  // The prompt is handed to ToolProcess::Start, which takes it together with the extra environment
  // in kToolEnv.
  auto proc = ToolProcess::Start(ctx, name, path, args, kToolEnv, prompt);
  if (!proc.ok()) return proc.error();
  Run run{std::move(*proc), {}};
  // Standard-error collection starts right away, before anything reads standard output.
  run.stderrText = collectStreamLines(run.proc->StderrFd(), "stderr", log);
  return run;
}

util::Result<Result> generateClaude(const util::Context& ctx, const std::string& path,
                                    const std::string& prompt, const LogFunc& log) {
  auto run = startTool(ctx, "claude", path, kClaudeArgs, prompt, log);
  if (!run.ok()) return run.error();
  std::string output;
  Error readErr;
  {
    char buf[65536];
    while (true) {
      // Reads standard output to its end; after a read error, the rest is drained.
      const ssize_t n = ::read(run->proc->StdoutFd(), buf, sizeof buf);
      if (n > 0) {
        output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = Error::New(std::strerror(errno));
        drain(run->proc->StdoutFd());
      }
      break;
    }
  }
  // Waits for the stderr text only after standard output has ended, then waits for the process.
  const std::string stderrText = run->stderrText.get();
  const Error procErr = run->proc->Wait();
  // A read failure is reported whatever the exit status was.
  if (readErr) return Error::Wrap("read claude stdout", readErr);

  emitLog(log, "stdout", truncateLogLine(output, kClaudeLogLimit));
  // A failing exit once the context is done is reported as a cancellation carrying the context's
  // error.
  if (procErr && ctx.Done()) return Error::Wrap("claude CLI cancelled", ctx.Err());

  // A usable result wins over a failing exit status.
  json whole = json::parse(output, nullptr, false);
  // The whole output is tried first as one JSON object; a blank "result" falls through to the
  // line-by-line form.
  if (whole.is_object()) {
    std::string result = textAt(whole, "result");
    if (!blank(result)) return Result{std::move(result), "claude", textAt(whole, "model")};
  }
  Result r;
  // Next the output is read as JSON lines; only when both forms fail do the exit status or an
  // empty result decide the error.
  if (parseClaudeJSONL(output, &r)) return r;
  if (procErr) {
    return Error::WrapText("claude CLI failed: " + procErr.message() + "\nstderr: " + stderrText,
                           procErr);
  }
  return Error::New("claude returned empty result\nraw: " + output);
}

// Runs a line-oriented tool: `parse` reads standard output; the rest of it
// is drained when the reader fails.
struct StreamOutcome {
  // Starts as success with empty text.
  util::Result<std::string> text = std::string();
  Error procErr;
  std::string stderrText;
};

util::Result<StreamOutcome> runStreamTool(
    const util::Context& ctx, const std::string& name, const std::string& path,
    const std::vector<std::string>& args, const std::string& prompt, const LogFunc& log,
    util::Result<std::string> (*parse)(std::istream&, const LogFunc&)) {
  auto run = startTool(ctx, name, path, args, prompt, log);
  if (!run.ok()) return run.error();
  StreamOutcome out;
  {
    // Scoped, so the buffer and stream are gone before drain reads the same pipe directly; any
    // bytes still in the buffer are dropped with them.
    FdBuf buf(run->proc->StdoutFd());
    std::istream in(&buf);
    in.exceptions(std::ios_base::badbit);
    out.text = parse(in, log);
  }
  // Only a failed parse can leave unread output; a successful one has read to end of stream.
  if (!out.text.ok()) drain(run->proc->StdoutFd());
  out.stderrText = run->stderrText.get();
  out.procErr = run->proc->Wait();
  return out;
}

util::Result<Result> finishStream(const std::string& name, util::Result<StreamOutcome> run,
                                  const std::string& model) {
  if (!run.ok()) return run.error();
  const StreamOutcome& o = *run;
  // A failing exit status outranks a parse error, but both messages are kept, and stderr is always
  // appended.
  if (o.procErr) {
    if (!o.text.ok()) {
      return Error::WrapText(name + " failed: " + o.procErr.message() + " (parse: " +
                                 o.text.error().message() + ")\nstderr: " + o.stderrText,
                             o.procErr);
    }
    return Error::WrapText(name + " failed: " + o.procErr.message() + "\nstderr: " + o.stderrText,
                           o.procErr);
  }
  // With a clean exit, a parse error alone fails the run.
  if (!o.text.ok()) {
    return Error::WrapText(
        "parse " + name + " stream: " + o.text.error().message() + "\nstderr: " + o.stderrText,
        o.text.error());
  }
  // Empty text is accepted here, unlike in the claude path.
  return Result{*o.text, name, model};
}

}  // namespace

bool SupportedAgent(const std::string& agent) {
  return agent == "claude" || agent == "codex" || agent == "gemini";
}

std::string truncateLogLine(const std::string& text, int limit) {
  // A zero or negative limit means no truncation. Example: 20 bytes with limit 16 keeps 16 bytes
  // and appends "... [truncated 4 bytes]".
  if (limit <= 0 || text.size() <= size_t(limit)) return text;
  return text.substr(0, size_t(limit)) +
         util::Sprintf("... [truncated %zu bytes]", text.size() - size_t(limit));
}

bool parseClaudeJSONL(const std::string& output, Result* out) {
  // Returns at the first line that is a JSON object of type "result" with non-blank text; every
  // other line is skipped.
  for (std::string_view raw : util::Split(output, '\n')) {
    const std::string_view line = util::TrimSpace(raw);
    if (line.empty()) continue;
    json obj = objectOf(std::string(line));
    if (!obj.is_object() || textAt(obj, "type") != "result") continue;
    std::string result = textAt(obj, "result");
    if (blank(result)) continue;
    std::string model = textAt(obj, "model");
    if (model.empty()) {
      auto usage = obj.find("modelUsage");
      // Without a "model" field, the first key of modelUsage is used; nlohmann's default object
      // keeps keys sorted, so that is the alphabetically first one.
      if (usage != obj.end() && usage->is_object() && !usage->empty()) model = usage->begin().key();
    }
    *out = Result{std::move(result), "claude", std::move(model)};
    return true;
  }
  return false;
}

util::Result<std::string> parseCodexStream(std::istream& in, const LogFunc& log) {
  std::vector<std::string> texts;
  // Maps a message id to its slot in texts, so an item.updated followed by item.completed for the
  // same id replaces the text in place and keeps its first position.
  std::map<std::string, size_t> placeOf;
  Error err = forEachLine(in, [&](std::string& raw) {
    const std::string line(util::TrimSpace(raw));
    emitLog(log, "stdout", line);
    if (line.empty()) return Error();
    json ev = objectOf(line);
    if (!ev.is_object()) return Error();
    const std::string type = textAt(ev, "type");
    // A failure event stops the reading with its message, and the caller then drains the rest of
    // the stream.
    if (type == "turn.failed" || type == "error") {
      const std::string msg = nestedText(ev, "error", "message");
      return msg.empty() ? Error::New("codex stream error") : Error::New("codex: " + msg);
    }
    if (type != "item.completed" && type != "item.updated") return Error();
    auto item = ev.find("item");
    if (item == ev.end() || !item->is_object() || textAt(*item, "type") != "agent_message") {
      return Error();
    }
    std::string text = textAt(*item, "text");
    if (text.empty()) return Error();
    const std::string id = textAt(*item, "id");
    // Messages without an id are always appended.
    if (id.empty()) {
      texts.push_back(std::move(text));
    } else if (auto it = placeOf.find(id); it != placeOf.end()) {
      texts[it->second] = std::move(text);
    } else {
      placeOf[id] = texts.size();
      texts.push_back(std::move(text));
    }
    return Error();
  });
  if (err) return err;
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  return joined;
}

util::Result<std::string> parseStreamJSON(std::istream& in, const LogFunc& log) {
  std::vector<std::string> parts;
  // A non-empty "result" event overrides the collected assistant parts; when several arrive, the
  // last one wins.
  std::string final;
  Error err = forEachLine(in, [&](std::string& raw) {
    const std::string line(util::TrimSpace(raw));
    emitLog(log, "stdout", line);
    if (line.empty()) return Error();
    json msg = objectOf(line);
    if (!msg.is_object()) return Error();
    const std::string type = textAt(msg, "type");
    if (type == "error") {
      const std::string text = nestedText(msg, "error", "message");
      return text.empty() ? Error::New("stream error") : Error::New("stream: " + text);
    }
    // Two message shapes are accepted: a flat message with role "assistant", and an "assistant"
    // event whose content sits under "message".
    if (type == "message" && textAt(msg, "role") == "assistant") {
      std::string content = textAt(msg, "content");
      if (!content.empty()) parts.push_back(std::move(content));
    } else if (type == "assistant") {
      std::string content = nestedText(msg, "message", "content");
      if (!content.empty()) parts.push_back(std::move(content));
    } else if (type == "result") {
      std::string result = textAt(msg, "result");
      if (!result.empty()) final = std::move(result);
    }
    return Error();
  });
  if (err) return err;
  if (!final.empty()) return final;
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
  return joined;
}

util::Result<Result> GenerateStream(const util::Context& ctx, const std::string& agent,
                                    const std::string& prompt, LogFunc log) {
  // Unknown names are rejected before any search of the path.
  if (!SupportedAgent(agent)) return Error::New("unsupported agent: " + agent);
  auto path = platform::LookPath(agent);
  if (!path.ok()) return Error::Wrap(agent + " CLI not found", path.error());
  if (agent == "codex") {
    return finishStream(
        "codex", runStreamTool(ctx, "codex", *path, kCodexArgs, prompt, log, parseCodexStream), "");
  }
  if (agent == "gemini") {
    return finishStream(
        "gemini", runStreamTool(ctx, "gemini", *path, kGeminiArgs, prompt, log, parseStreamJSON),
        kGeminiModel);
  }
  // claude is the only agent left at this point.
  return generateClaude(ctx, *path, prompt, log);
}

}  // namespace quorlant::insight
