/*
 * Tests GenerateStream end to end by putting fake agent tools, written as shell scripts, at the
 * front of PATH and checking what each fake received (arguments, environment, standard input)
 * along with the parsed content and model, the log lines relayed on both streams, and the exact
 * error texts. Further tests cover a deadline that must kill a hung tool and the background child
 * holding its pipes, both streams flooded while a large prompt is written, and the output readers
 * called directly on in-memory streams. Each test builds its own FakeTools, which puts PATH back
 * when destroyed.
 */
#include "insight/generate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/fs_testing.h"
#include "util/strings.h"

namespace quorlant::insight {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;

// Replaces PATH with one folder of fake agent tools for the test's life.
class FakeTools {
 public:
  // An unset PATH is saved as an empty string, so the destructor then sets PATH to empty rather
  // than unsetting it.
  FakeTools() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_.c_str(), 1); }
  // Writes an executable shell script named `name` with `body`.
  void Add(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before chmod and before any run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  std::string Path(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  std::string old_;
};

// A file that cannot be opened yields an empty string; alive relies on this to treat a vanished
// /proc entry as a dead process.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects log events from both threads.
struct Log {
  std::mutex mu;
  std::vector<LogEvent> events;
  // The lambda captures this, so the Log must outlive every call GenerateStream makes through it;
  // the mutex is needed because the two output streams are logged from different threads.
  LogFunc fn() {
    return [this](const LogEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // Returns the lines of one stream in arrival order, copied under the lock.
  std::vector<std::string> lines(const std::string& stream) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const LogEvent& e : events) {
      if (e.Stream == stream) out.push_back(e.Line);
    }
    return out;
  }
};

// Gone or a zombie: a killed orphan may wait for its reaper a while.
bool alive(int pid) {
  // Polls up to 50 times at 20 ms, about one second in all. The state letter sits two characters
  // after the last ')', and rfind is used because the command name inside the parentheses may
  // itself contain ')'.
  for (int i = 0; i < 50; ++i) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z")
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

util::Result<Result> run(const std::string& agent, const std::string& prompt = "the prompt",
                         LogFunc log = nullptr, util::Context ctx = util::Context()) {
  return GenerateStream(ctx, agent, prompt, std::move(log));
}

// Each argument is written wrapped in brackets so an empty argument shows as "[]". CLAUDE_NO_SOUND
// is set to "0" beforehand to prove the tool sees "1", and the prompt holds shell syntax to prove
// it reaches standard input verbatim rather than through a shell.
TEST(GenerateStream, ClaudeGetsArgsEnvAndPromptOnStdin) {
  FakeTools tools;
  // Records what it was given, then answers with one JSON document.
  tools.Add("claude",
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\n"
            "printf '%s' \"$CLAUDE_NO_SOUND\" > \"$0.env\"\n"
            "cat > \"$0.stdin\"\n"
            "echo 'warming up' >&2\n"
            "printf '{\"result\":\"  # Summary\\\\n\",\"model\":\"m-1\"}'\n");
  ::setenv("CLAUDE_NO_SOUND", "0", 1);
  Log log;
  auto r = run("claude", "line 1\n$(touch /tmp/x) 'q'\n", log.fn());
  ::unsetenv("CLAUDE_NO_SOUND");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The content keeps its leading spaces and the trailing line feed decoded from the JSON escape,
  // since results are not trimmed.
  EXPECT_EQ(r->Content, "  # Summary\n");
  EXPECT_EQ(r->Agent, "claude");
  EXPECT_EQ(r->Model, "m-1");
  EXPECT_EQ(readAll(tools.Path("claude.args")),
            "[-p][--output-format][json][--no-session-persistence][--tools][]");
  EXPECT_EQ(readAll(tools.Path("claude.env")), "1");  // appended entry wins
  EXPECT_EQ(readAll(tools.Path("claude.stdin")), "line 1\n$(touch /tmp/x) 'q'\n");
  EXPECT_EQ(log.lines("stderr"), std::vector<std::string>{"warming up"});
  // The standard output log holds the raw JSON line, with its escape still undecoded.
  EXPECT_EQ(log.lines("stdout"),
            std::vector<std::string>{"{\"result\":\"  # Summary\\n\",\"model\":\"m-1\"}"});
}

// An empty error means the run must succeed; otherwise the whole message is compared. The cases
// show that a usable result wins over exit status 1, that later result lines and non-JSON lines
// are ignored, that the model can come from a modelUsage key, and that blank output or a failure
// puts the raw text or stderr after its marker.
TEST(GenerateStream, ClaudeOutputCases) {
  struct Case {
    const char* name;
    std::string script;
    std::string content, model, error;  // error: expected prefix of the failure
  } cases[] = {
      {"usable result beats exit status",
       "cat >/dev/null; echo '{\"result\":\"ok\",\"model\":\"m\"}'; exit 1", "ok", "m", ""},
      {"json lines: first result line wins",
       "cat >/dev/null\necho '{\"type\":\"system\"}'\necho 'not json'\n"
       "echo '{\"type\":\"result\",\"result\":\"third\",\"model\":\"m3\"}'\n"
       "echo '{\"type\":\"result\",\"result\":\"fourth\"}'",
       "third", "m3", ""},
      {"model from modelUsage",
       "cat >/dev/null\necho '{\"type\":\"init\"}'\n"
       "echo '{\"type\":\"result\",\"result\":\"r\",\"modelUsage\":{\"m1\":{}}}'",
       "r", "m1", ""},
      {"blank output", "cat >/dev/null; printf '  \\n\\t'", "", "",
       "claude returned empty result\nraw:   \n\t"},
      {"failure keeps stderr after the marker", "cat >/dev/null; echo boom >&2; exit 3", "", "",
       "claude CLI failed: exit status 3\nstderr: boom"},
  };
  for (const Case& c : cases) {
    // A fresh FakeTools per case resets both the folder and PATH.
    FakeTools tools;
    tools.Add("claude", c.script + "\n");
    auto r = run("claude");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Content, c.content) << c.name;
      EXPECT_EQ(r->Model, c.model) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(GenerateStream, ClaudeLogLineIsTruncated) {
  FakeTools tools;
  // 20000 bytes with no line feed form one log line; it is cut to 16384 bytes, and 20000 - 16384 =
  // 3616 bytes are reported as truncated. The output is not JSON, so the run fails.
  tools.Add("claude", "cat >/dev/null; head -c 20000 /dev/zero | tr '\\0' 'x'; exit 1\n");
  Log log;
  auto r = run("claude", "p", log.fn());
  ASSERT_FALSE(r.ok());
  const auto out = log.lines("stdout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], std::string(16384, 'x') + "... [truncated 3616 bytes]");
  // A limit of 0 disables the cut, and a text exactly as long as the limit fits.
  EXPECT_EQ(truncateLogLine("abc", 0), "abc");
  EXPECT_EQ(truncateLogLine("abc", 3), "abc");
}

// Item a is updated to "x", item b completes with "y", the reasoning item is skipped, and a
// completes again with "z", replacing its text in place, so the content is "z\ny". All four lines
// are logged, and codex reports no model.
TEST(GenerateStream, CodexEventsAndFailures) {
  FakeTools tools;
  tools.Add("codex",
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\ncat >/dev/null\n"
            "echo "
            "'{\"type\":\"item.updated\",\"item\":{\"id\":\"a\",\"type\":\"agent_message\","
            "\"text\":\"x\"}}'\n"
            "echo "
            "'{\"type\":\"item.completed\",\"item\":{\"id\":\"b\",\"type\":\"agent_message\","
            "\"text\":\"y\"}}'\n"
            "echo "
            "'{\"type\":\"item.completed\",\"item\":{\"id\":\"c\",\"type\":\"reasoning\",\"text\":"
            "\"no\"}}'\n"
            "echo "
            "'{\"type\":\"item.completed\",\"item\":{\"id\":\"a\",\"type\":\"agent_message\","
            "\"text\":\"z\"}}'\n");
  Log log;
  auto r = run("codex", "p", log.fn());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Content, "z\ny");
  EXPECT_EQ(r->Agent, "codex");
  EXPECT_EQ(r->Model, "");
  EXPECT_EQ(readAll(tools.Path("codex.args")),
            "[exec][--json][--sandbox][read-only][--skip-git-repo-check][--ephemeral][-]");
  EXPECT_EQ(log.lines("stdout").size(), 4u);

  // A turn.failed event fails the run even with later lines and stderr output, and its message is
  // wrapped as a parse error. An error event with a non-zero exit reports the exit status with the
  // parse error in parentheses, and a plain non-zero exit reports just the status and stderr.
  struct Case {
    std::string script, error;
  } cases[] = {
      {"cat >/dev/null; echo '{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota\"}}';"
       " echo after; echo warn >&2",
       "parse codex stream: codex: quota\nstderr: warn"},
      {"cat >/dev/null; echo '{\"type\":\"error\"}'; exit 2",
       "codex failed: exit status 2 (parse: codex stream error)\nstderr: "},
      {"cat >/dev/null; echo oops >&2; exit 4", "codex failed: exit status 4\nstderr: oops"},
  };
  for (const Case& c : cases) {
    // Add overwrites the same script, so every case runs against the one FakeTools folder.
    tools.Add("codex", c.script + "\n");
    auto failed = run("codex");
    ASSERT_FALSE(failed.ok()) << c.script;
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

// Assistant text arrives in two shapes, both joined with a line feed, while the garbage line and
// the user message are skipped. The reported model is the name passed to the tool with --model.
TEST(GenerateStream, GeminiStreamJson) {
  FakeTools tools;
  const std::string parts =
      "echo '{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"one\"}'\n"
      "echo 'garbage line'\n"
      "echo '{\"type\":\"message\",\"role\":\"user\",\"content\":\"skip\"}'\n"
      "echo '{\"type\":\"assistant\",\"message\":{\"content\":\"two\"}}'\n";
  tools.Add("gemini",
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\n"
            "cat >/dev/null\n" +
                parts);
  Log log;
  auto r = run("gemini", "p", log.fn());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Content, "one\ntwo");
  EXPECT_EQ(r->Model, "gemini-3.1-pro-preview");
  EXPECT_EQ(readAll(tools.Path("gemini.args")),
            "[--model][gemini-3.1-pro-preview][--output-format][stream-json][--sandbox]");
  EXPECT_EQ(log.lines("stdout")[1], "garbage line");  // logged, otherwise ignored

  // With result events present, the last one wins over both the earlier result and the assistant
  // messages.
  tools.Add("gemini", "cat >/dev/null\n" + parts +
                          "echo '{\"type\":\"result\",\"result\":\"R1\"}'\n"
                          "echo '{\"type\":\"result\",\"result\":\"R\"}'\n");
  r = run("gemini");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Content, "R");

  tools.Add("gemini",
            "cat >/dev/null; echo '{\"type\":\"error\",\"error\":{\"message\":\"bad key\"}}'\n");
  r = run("gemini");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parse gemini stream: stream: bad key\nstderr: ");
}

TEST(GenerateStream, UnsupportedOrMissingTool) {
  FakeTools tools;
  // An unknown agent is rejected before any PATH lookup; gemini is then searched for in a folder
  // that holds no script for it.
  auto r = run("copilot");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported agent: copilot");
  r = run("gemini");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("gemini CLI not found: ", 0), 0u) << r.error().message();
}

// The claude fake backgrounds a sleep that inherits its output pipes and records its pid. The run
// must end well before the sleeps would, which needs that child killed as well, and claude reports
// the context error while codex reports the kill signal.
TEST(GenerateStream, DeadlineKillsHangingToolAndItsChildren) {
  FakeTools tools;
  // The tool leaves a helper that holds the output pipes open.
  tools.Add("claude", "cat >/dev/null; sleep 300 & echo $! > \"$0.child\"; sleep 300\n");
  tools.Add("codex", "cat >/dev/null; echo '{\"type\":\"x\"}'; sleep 300\n");
  for (const char* agent : {"claude", "codex"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run(agent, "p", nullptr, util::Context::WithTimeout(util::Context(), 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << agent;
    ASSERT_FALSE(r.ok()) << agent;
    if (std::string(agent) == "claude") {
      EXPECT_EQ(r.error().message(), "claude CLI cancelled: context deadline exceeded");
      EXPECT_TRUE(r.error().Is(util::ErrDeadlineExceeded));
      // atoi gives 0 for a missing or empty pid file, so the check below also proves the helper
      // was started.
      const int child = std::atoi(readAll(tools.Path("claude.child")).c_str());
      ASSERT_GT(child, 0);
      EXPECT_FALSE(alive(child)) << "helper survived";
    } else {
      EXPECT_EQ(r.error().message(), "codex failed: signal: Killed\nstderr: ");
    }
  }
}

// The fake reads all of standard input first, then writes 20000 lines to stderr in the background
// and 20000 to stdout. If either pipe were not drained, the loop writing it would block and wait
// would never return; the 60 s deadline bounds the test.
TEST(GenerateStream, FloodedLogsAndLargePromptDoNotStall) {
  FakeTools tools;
  // 20000 lines on each stream and a prompt far larger than a pipe buffer.
  tools.Add("gemini",
            "wc -c > \"$0.size\"\n"
            "i=0; while [ $i -lt 20000 ]; do echo \"err $i\" >&2; i=$((i+1)); done &\n"
            "i=0; while [ $i -lt 20000 ]; do echo "
            "\"{\\\"type\\\":\\\"message\\\",\\\"role\\\":\\\"assistant\\\",\\\"content\\\":\\\"$"
            "i\\\"}\"; i=$((i+1)); done\n"
            "wait\n");
  Log log;
  const std::string prompt(1 << 20, 'p');
  auto r = run("gemini", prompt, log.fn(), util::Context::WithTimeout(util::Context(), 60s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(log.lines("stderr").size(), 20000u);
  EXPECT_EQ(log.lines("stdout").size(), 20000u);
  // Messages are joined with line feeds, so the last one, number 19999, ends the content.
  EXPECT_TRUE(util::EndsWith(r->Content, "\n19999"));
  // wc counts 1 << 20 = 1048576 bytes, proving the whole prompt was delivered.
  EXPECT_EQ(std::atoi(readAll(tools.Path("gemini.size")).c_str()), 1 << 20);
}

TEST(OutputReaders, ClaudeJsonLinesAndStreams) {
  Result r;
  // A blank result and a non-object line leave no usable result, so false is returned.
  EXPECT_FALSE(parseClaudeJSONL("{\"type\":\"result\",\"result\":\"  \"}\n[1]\n", &r));
  // A leading empty line, leading spaces and a carriage return before the line feed are all
  // tolerated.
  std::istringstream codex(
      "\n  {\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\r\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"b\"}}");
  auto text = parseCodexStream(codex, nullptr);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "a\nb");  // empty ids append; last line without "\n" counts
}

}  // namespace
}  // namespace quorlant::insight
