// The insight and skill endpoints over loopback: generation streams with a
// fake tool runner and with fake agent tools on PATH, slow browsers, and the
// skill library including a quorlant.toml that could not be loaded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "insight/skills.h"
#include "platform/fs_testing.h"
#include "server/api_test_env.h"

namespace quorlant::server {
namespace {

using namespace testing;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using Events = std::vector<std::pair<std::string, json>>;

Events parseEvents(const std::string& body) {
  Events out;
  // Matches each frame of the form "event: X\ndata: Y\n\n" and parses Y as JSON. Only frames with
  // exactly one data line match. A data line that is not valid JSON makes json::parse throw, which
  // fails the test.
  std::regex frame("event: ([^\n]*)\ndata: ([^\n]*)\n\n");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), frame);
       it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], json::parse(std::string((*it)[2])));
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the body by string concatenation, with no escaping. extra is spliced in before the
// closing brace, so it must start with a comma. For example, generateBody("t", "a", "b") gives
// {"type":"t","date_from":"a","date_to":"b"}.
std::string generateBody(const std::string& type, const std::string& from, const std::string& to,
                         const std::string& extra = "") {
  return "{\"type\":\"" + type + "\",\"date_from\":\"" + from + "\",\"date_to\":\"" + to + "\"" +
         extra + "}";
}

// An archive, a data directory with the built-in skills, and a server whose
// tool runner is `run` (the real one when empty).
class InsightAPI : public ::testing::Test {
 protected:
  // EnsureDefaults writes the built-in skills under data and fills q before the server exists. A
  // null run keeps the server's real tool runner. extra options are appended last. Each test must
  // call start before it uses api.
  void start(insight::GenerateStreamFunc run = nullptr, std::vector<Option> extra = {}) {
    config::QuorlantConfig q;
    ASSERT_TRUE(insight::EnsureDefaults(data.path(), q).ok());
    std::vector<Option> opts = {WithDataDir(data.path()), WithQuorlant(q)};
    if (run) opts.push_back(WithGenerateStreamFunc(std::move(run)));
    for (Option& o : extra) opts.push_back(std::move(o));
    api = std::make_unique<ApiServer>(env.db.get(), nullptr, std::move(opts));
  }
  Events generate(const std::string& body) {
    Reply r = Call(*api, "POST", "/api/v1/insights/generate", body);
    // Generation replies with 200 once streaming has begun. Failures after that point arrive as
    // "error" events, not as a status code.
    EXPECT_EQ(r.status, 200) << r.body;
    return parseEvents(r.body);
  }
  std::vector<store::Insight> stored() {
    // Reads straight from the store, bypassing the HTTP API.
    auto list = env.db->ListInsights(util::Context(), {});
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<store::Insight>{};
  }

  sync::testing::SyncEnv env;
  TempDir data;
  std::unique_ptr<ApiServer> api;
};

TEST_F(InsightAPI, GenerateStreamsLogsStoresAndServesTheInsight) {
  std::string seenPrompt, seenAgent;
  // The fake runner records what the handler passes in and emits two log lines. The expected
  // events are therefore status, log, log, done.
  start([&](const util::Context&, const std::string& agent, const std::string& prompt,
            insight::LogFunc log) -> util::Result<insight::Result> {
    seenAgent = agent;
    seenPrompt = prompt;
    log({"stderr", "thinking"});
    log({"stdout", "{\"partial\":1}"});
    return insight::Result{"# Day\n", "codex", ""};
  });
  Events ev = generate(generateBody("daily_activity", "2024-05-01", "2024-05-01",
                                    ",\"project\":\"web\",\"prompt\":\"focus on tests\","
                                    "\"agent\":\"codex\""));
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].first, "status");
  EXPECT_EQ(ev[0].second, json::parse(R"({"phase":"generating"})"));
  EXPECT_EQ(ev[1].second, json::parse(R"({"stream":"stderr","line":"thinking"})"));
  EXPECT_EQ(ev[2].first, "log");
  ASSERT_EQ(ev[3].first, "done");
  const json done = ev[3].second;
  EXPECT_EQ(done["type"], "daily_activity");
  EXPECT_EQ(done["project"], "web");
  EXPECT_EQ(done["agent"], "codex");
  // The runner returned an empty model, and the handler sets Model only when it is non-empty. So
  // "model" comes back as null.
  EXPECT_TRUE(done["model"].is_null());
  EXPECT_EQ(done["prompt"], "focus on tests");  // the user's request, not the composed prompt
  EXPECT_EQ(done["content"], "# Day\n");
  EXPECT_EQ(seenAgent, "codex");
  // rfind(x, 0) == 0 is a starts-with test. The composed prompt begins with the skill's default
  // instruction, followed by the date and project headings.
  EXPECT_EQ(seenPrompt.rfind(insight::DefaultInstruction("daily_activity") +
                                 "\n\n## Date: 2024-05-01\n\n## Project: web\n\n## Sessions\n\n",
                             0),
            0u)
      << seenPrompt;

  const std::string id = std::to_string(done["id"].get<int64_t>());
  EXPECT_EQ(Get(*api, "/api/v1/insights/" + id).value, done);
  Reply list = Get(*api, "/api/v1/insights?type=daily_activity&project=web");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.value["insights"], json::array({done}));
  EXPECT_EQ(Get(*api, "/api/v1/insights?project=other").value["insights"], json::array());
  Reply badType = Get(*api, "/api/v1/insights?type=nope");
  EXPECT_EQ(badType.status, 400);
  EXPECT_EQ(badType.error(), "invalid type: no prompt template found for nope");

  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/insights/" + id).status, 204);
  Reply gone = Get(*api, "/api/v1/insights/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "insight not found");
  // The second delete gets 404 because the handler looks the insight up before deleting it.
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/insights/" + id).status, 404);
  EXPECT_EQ(Get(*api, "/api/v1/insights/12x").error(), "invalid id");
}

TEST_F(InsightAPI, GenerateRejectsBadRequestsBeforeStreaming) {
  std::atomic<int> runs{0};
  // runs counts calls to the runner. It must stay 0, because every case here is refused before
  // streaming starts.
  start([&](auto&&...) -> util::Result<insight::Result> {
    runs++;
    return insight::Result{"x", "claude", ""};
  });
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "invalid JSON body"},
      {"{\"type\":5}", "invalid JSON body"},
      {generateBody("weekly", "2024-05-01", "2024-05-01"),
       "invalid type: no prompt template found for weekly"},
      {generateBody("daily_activity", "2024-02-30", "2024-05-01"),
       "invalid date_from: use YYYY-MM-DD"},
      {generateBody("daily_activity", "2024-05-01", "2024-5-1"), "invalid date_to: use YYYY-MM-DD"},
      {generateBody("daily_activity", "2024-05-02", "2024-05-01"), "date_to must be >= date_from"},
      {generateBody("daily_activity", "2024-05-01", "2024-05-01", ",\"agent\":\"copilot\""),
       "invalid agent: must be claude, codex, or gemini"},
  };
  for (const Case& c : cases) {
    Reply r = Call(*api, "POST", "/api/v1/insights/generate", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(InsightAPI, GenerateOnReadOnlyStore) {
  ReadOnlyStore ro(*env.db);
  // The read-only check comes before the body is read, so even a valid request gets 501.
  ApiServer roApi(&ro, nullptr, {WithDataDir(data.path())});
  Reply r = Call(roApi, "POST", "/api/v1/insights/generate",
                 generateBody("daily_activity", "2024-05-01", "2024-05-01"));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error(), "insight generation is not available in read-only mode");
}

TEST_F(InsightAPI, FailedOrEmptyRunsEndWithOneErrorAndStoreNothing) {
  util::Result<insight::Result> next = insight::Result{};
  // next is captured by reference, so each case swaps what the runner returns without restarting
  // the server.
  start([&](auto&&...) { return next; });
  struct Case {
    util::Result<insight::Result> run;
    std::string message;
  } cases[] = {
      {util::Error::New("claude CLI failed: exit status 1\nstderr: secret token"),
       "claude CLI failed: exit status 1"},
      {util::Error::New("claude returned empty result\nraw: {\"x\":1}"),
       "claude returned empty result"},
      {insight::Result{" \n\t", "claude", "m"}, "agent returned empty content"},
  };
  for (const Case& c : cases) {
    next = c.run;
    Events ev = generate(generateBody("agent_analysis", "2024-05-01", "2024-05-07"));
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].first, "error");
    EXPECT_EQ(ev[1].second["message"], c.message);
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(InsightAPI, FloodedLogIsDroppedAndCountedWithoutHoldingTheTool) {
  constexpr int kLines = 20000;
  start([&](const util::Context&, const std::string&, const std::string&,
            insight::LogFunc log) -> util::Result<insight::Result> {
    // 20000 lines arrive far faster than a 256-line queue drains to the client, so some lines are
    // dropped in Push. The note with the dropped count is sent after the sender stops.
    for (int i = 0; i < kLines; ++i) log({"stdout", "line " + std::to_string(i)});
    return insight::Result{"content", "claude", "m"};
  });
  Events ev = generate(generateBody("daily_activity", "2024-05-01", "2024-05-01"));
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.back().first, "done");
  int logged = 0, dropped = 0, last = -1;
  // Skips the first event (status) and the last (done). What remains is relayed lines plus at most
  // one drop note.
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    const std::string line = ev[i].second["line"];
    std::smatch m;
    if (std::regex_match(line, m,
                         std::regex("dropped (\\d+) log line\\(s\\) due to slow client"))) {
      dropped = std::stoi(m[1]);
      EXPECT_EQ(i, ev.size() - 2) << "the note comes after every relayed line";
    } else {
      // substr(5) strips "line " to recover the number. Increasing numbers show that relayed lines
      // keep their order even with gaps.
      const int n = std::stoi(line.substr(5));
      EXPECT_GT(n, last) << "relayed lines keep their order";
      last = n;
      logged++;
    }
  }
  // Every line is either relayed or counted as dropped. None goes missing without being counted.
  EXPECT_EQ(logged + dropped, kLines);
  EXPECT_GT(dropped, 0);
}

// A browser that sends the request and then reads nothing: the sender gets
// stuck, the stop ladder gives up on the stream, and the insight is still
// kept.
TEST_F(InsightAPI, SlowBrowserDoesNotLoseTheInsight) {
  start([&](const util::Context&, const std::string&, const std::string&,
            insight::LogFunc log) -> util::Result<insight::Result> {
    const std::string big(64 * 1024, 'x');
    // 200 lines of 64 KiB each total 12.5 MiB. That is far more than a 4096-byte receive buffer
    // takes, so the sender blocks writing to a client that never reads.
    for (int i = 0; i < 200; ++i) log({"stdout", big});
    return insight::Result{"kept content", "claude", "m"};
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The receive buffer is set before connect so the small window applies to this connection.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(api->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = generateBody("daily_activity", "2024-05-01", "2024-05-01");
  // A raw socket is used so the test can send the request and then never read. The Origin header
  // matches the server's own origin.
  const std::string req =
      "POST /api/v1/insights/generate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api->port()) +
      "\r\nOrigin: " + api->origin() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::vector<store::Insight> found;
  // The reply never completes on the test's side, so the store is polled every 50 ms for up to 15
  // s. That covers the 2 s drain, the 500 ms stop wait and the wait after the forced deadline.
  for (int i = 0; i < 300 && found.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    found = stored();
  }
  ::close(fd);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Content, "kept content");
}

TEST_F(InsightAPI, RealRunnerWithFakeClaudeOnPath) {
  TempDir bin;
  const std::string tool = bin / "claude";
  // The script copies its stdin to "<tool>.stdin" so the test can read the prompt. It then writes
  // one stderr line and prints one JSON result line on stdout.
  WriteFile(tool,
            "#!/bin/sh\ncat > \"$0.stdin\"\necho 'reading sessions' >&2\n"
            "echo '{\"type\":\"result\",\"result\":\"## Insight\\\\nAll "
            "good\",\"model\":\"fake-model\"}'\n");
  ::chmod(tool.c_str(), 0755);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  start();
  // Seeding one session gives the prompt a "### Session 1" section to check.
  Seed(*env.db, MakeSession("sess-1", "2024-05-01T12:30:00Z", 2), MakeMessages("sess-1", 2));
  Events ev = generate(
      generateBody("daily_activity", "2024-05-01", "2024-05-01", ",\"prompt\":\"what broke?\""));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(ev.empty());
  ASSERT_EQ(ev.back().first, "done") << ev.back().second.dump();
  EXPECT_EQ(ev.back().second["content"], "## Insight\nAll good");
  EXPECT_EQ(ev.back().second["model"], "fake-model");
  bool sawStderr = false;
  for (const auto& [name, data] : ev) {
    // The flag is overwritten on every stderr log, so it reflects the last stderr line.
    if (name == "log" && data["stream"] == "stderr") sawStderr = data["line"] == "reading sessions";
  }
  EXPECT_TRUE(sawStderr);
  const std::string prompt = readAll(tool + ".stdin");
  EXPECT_NE(prompt.find("### Session 1\n- ID: sess-1\n"), std::string::npos) << prompt;
  // The user's prompt ends the composed prompt, after the heading shown here.
  EXPECT_TRUE(prompt.ends_with("Prioritize addressing this in your response:\n\nwhat broke?\n"));
}

TEST_F(InsightAPI, SkillLibraryEndpoints) {
  start();
  Reply list = Get(*api, "/api/v1/skills");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.value["skills"][0]["slug"], "agent_analysis");
  EXPECT_EQ(list.value["skills"][1]["category"], "summary");

  Reply saved = Call(
      *api, "PUT", "/api/v1/skills/weekly_review",
      R"({"name":"Weekly Review","description":"d","builtin":true,"instruction":"Review the week.\n"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.value, json::parse(R"({"slug":"weekly_review","name":"Weekly Review",
      "description":"d","builtin":false,"instruction":"Review the week.\n"})"));
  EXPECT_EQ(readAll(data / "skills/weekly_review.md"), "Review the week.\n");
  EXPECT_EQ(Get(*api, "/api/v1/skills/weekly_review").value, saved.value);
  // The two built-ins plus the new skill give 3.
  EXPECT_EQ(Get(*api, "/api/v1/skills").value["skills"].size(), 3u);

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/api/v1/skills/Bad-Slug", "{}", 400,
       "invalid slug: must be lowercase alphanumeric with underscores, 1-64 chars"},
      {"PUT", "/api/v1/skills/x", "[", 400, "invalid JSON body"},
      {"PUT", "/api/v1/skills/x", R"({"name":"  ","instruction":"i"})", 400,
       "skill name is required"},
      {"GET", "/api/v1/skills/missing", "", 404, "skill not found"},
      {"DELETE", "/api/v1/skills/daily_activity", "", 404,
       "cannot delete built-in skill \"daily_activity\""},
      {"DELETE", "/api/v1/skills/missing", "", 404, "skill \"missing\" not found"},
      {"POST", "/api/v1/skills/preview", R"({"date_from":"2024-13-01","date_to":"2024-05-01"})",
       400, "invalid date_from: use YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    Reply r = Call(*api, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), c.error) << c.method << " " << c.path;
  }

  // Generation accepts the new skill; preview shows its instruction.
  Reply preview =
      Call(*api, "POST", "/api/v1/skills/preview",
           R"({"type":"weekly_review","date_from":"2024-05-02","date_to":"2024-05-01"})");
  ASSERT_EQ(preview.status, 200);
  // Preview accepts date_to earlier than date_from, unlike generation. The three newlines are the
  // instruction's own trailing newline plus a blank line before the heading.
  EXPECT_EQ(preview.value["prompt"],
            "Review the week.\n\n\n## Date Range: 2024-05-02 to 2024-05-01\n\n## Sessions\n\n"
            "No sessions found for this date range.\n");

  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/skills/weekly_review").status, 204);
  EXPECT_FALSE(std::filesystem::exists(data / "skills/weekly_review.md"));

  ASSERT_EQ(
      Call(*api, "PUT", "/api/v1/skills/daily_activity", R"({"name":"Mine","instruction":"mine"})")
          .status,
      200);
  // Reset replaces the overwritten built-in daily_activity with its default name and instruction.
  Reply reset = Call(*api, "POST", "/api/v1/skills/reset-defaults");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.value["skills"][1]["name"], "Daily Activity");
  EXPECT_EQ(Get(*api, "/api/v1/skills/daily_activity").value["instruction"],
            insight::DefaultInstruction("daily_activity"));
}

TEST_F(InsightAPI, UnloadableSettingsFileIsNeverOverwritten) {
  // The "[[skills]" header is never closed, so the file does not parse.
  const std::string broken = "agent = \"claude\"\n[[skills]\nslug = \"mine\"\n";
  WriteFile(data / "quorlant.toml", broken);
  auto loaded = config::LoadQuorlant(data.path());
  ASSERT_FALSE(loaded.ok());
  config::QuorlantConfig q;
  // save=false fills q with the built-ins without writing quorlant.toml. The file stays
  // byte-identical, as checked below.
  ASSERT_TRUE(insight::EnsureDefaults(data.path(), q, /*save=*/false).ok());
  ApiServer a(env.db.get(), nullptr,
              {WithDataDir(data.path()), WithQuorlant(q), WithQuorlantLoadError(loaded.error())});

  // Because the load error is set, each write is refused: PUT gets 400, reset gets 500 and DELETE
  // gets 404. Nothing reaches the disk.
  Reply save = Call(a, "PUT", "/api/v1/skills/weekly", R"({"name":"W","instruction":"w"})");
  EXPECT_EQ(save.status, 400);
  EXPECT_EQ(save.error().rfind("skills are read-only until quorlant.toml can be loaded", 0), 0u)
      << save.error();
  EXPECT_EQ(Call(a, "POST", "/api/v1/skills/reset-defaults").status, 500);
  EXPECT_EQ(Call(a, "DELETE", "/api/v1/skills/daily_activity").status, 404);
  EXPECT_EQ(readAll(data / "quorlant.toml"), broken);
  EXPECT_FALSE(std::filesystem::exists(data / "skills/weekly.md"));
  // The built-ins stay usable for reading and generating.
  EXPECT_EQ(Get(a, "/api/v1/skills").value["skills"].size(), 2u);
  EXPECT_EQ(Get(a, "/api/v1/skills/daily_activity").status, 200);
}

// Read-only serving gives the server no data directory: the skill library
// then refuses writes instead of writing into the process's working folder.
TEST_F(InsightAPI, WithoutADataDirectorySkillWritesAreRefused) {
  TempDir cwd;
  const std::filesystem::path before = std::filesystem::current_path();
  // Switching to an empty working directory lets the final check catch any file written relative
  // to it.
  std::filesystem::current_path(cwd.path());
  ApiServer a(env.db.get(), nullptr, {});
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"PUT", "/api/v1/skills/weekly", R"({"name":"W","instruction":"w"})"},
      {"DELETE", "/api/v1/skills/daily_activity", ""},
      {"POST", "/api/v1/skills/reset-defaults", ""},
  };
  for (const Case& c : cases) {
    Reply r = Call(a, c.method, c.path, c.body);
    // With no data directory, every skill write gets 501.
    EXPECT_EQ(r.status, 501) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), "not available in remote mode") << c.method << " " << c.path;
  }
  // The working directory is restored before the last check. EXPECT failures do not return early,
  // so this line always runs.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace quorlant::server
