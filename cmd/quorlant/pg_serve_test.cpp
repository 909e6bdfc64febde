// `quorlant pg serve` end to end: the real program as a child process,
// serving what `pg push` put into the tests' own PostgreSQL server.
#include "quorlant/pg_serve.h"

#include <gtest/gtest.h>

#include <regex>

#include "postgres/pg_testing.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HttpAnswer;
using testing::World;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

TEST(PGServe, RefusesBadCommandLinesAndSettingsBeforeServing) {
  World w;
  const std::string unreachable =
      "postgres://reader:hunter2@127.0.0.1:" + std::to_string(testing::freePort()) +
      "/archive?sslmode=disable";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string url;
    std::vector<std::string> err;  // each expected within standard error
  } cases[] = {
      {"help",
       {"-h"},
       "",
       {"Usage of pg serve:", "-base-path", "parsing flags: flag: help requested"}},
      {"unknown flag",
       {"-bogus"},
       "",
       {"flag provided but not defined: -bogus", "parsing flags: flag provided but not defined"}},
      {"no url", {}, "", {"fatal: pg serve: url not configured\n"}},
      {"base path not rooted",
       {"-base-path", "quorlant"},
       unreachable,
       {"invalid base path \"quorlant\": it must begin with / (for example /quorlant)\n"}},
      {"proxy without public url",
       {"-proxy", "caddy"},
       unreachable,
       {"fatal: invalid serve config: managed caddy requires public_url\n"}},
      {"plaintext to a remote host",
       {},
       "postgres://reader:hunter2@db.example.com/archive?sslmode=disable",
       {"fatal: pg serve: remote host db.example.com requires a verified TLS connection"}},
      {"unreachable server", {}, unreachable, {"fatal: pg serve: pg ping (host=127.0.0.1)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"pg", "serve", "-port", std::to_string(testing::freePort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env;
    if (!c.url.empty()) env["QUORLANT_PG_URL"] = c.url;
    testing::Finished r = testing::runQuorlant(w, args, env);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    for (const std::string& want : c.err)
      EXPECT_TRUE(contains(r.err, want)) << c.name << ": " << r.err;
    EXPECT_FALSE(contains(r.err + r.out, "hunter2")) << c.name;
    EXPECT_FALSE(contains(r.out, "(pg read-only)")) << c.name;
  }
  // No local archive and no instance files, whatever went wrong.
  EXPECT_FALSE(testing::exists(w.dataDir() + "/sessions.db"));
  EXPECT_TRUE(testing::filesWithPrefix(w.dataDir(), "server.").empty());
}

// A running pg serve and the port of its start line.
struct Serving {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string host;
};

Serving startPGServe(const World& w, const std::vector<std::string>& extra,
                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = {"pg", "serve", "-port", std::to_string(testing::freePort())};
  args.insert(args.end(), extra.begin(), extra.end());
  Serving s;
  s.child = w.Run(args, env);
  if (!s.child) return s;
  const std::regex line(R"(\(pg read-only\) (?:backend )?at http://([^\s]+):(\d+)[\n,])");
  std::smatch m;
  s.child->WaitStdout([&](const std::string& out) { return std::regex_search(out, m, line); },
                      testing::kStartLimit);
  const std::string out = s.child->Stdout();
  if (std::regex_search(out, m, line)) {
    s.host = m[1];
    s.port = std::stoi(m[2]);
  }
  return s;
}

int stopWithSIGTERM(Serving& s) {
  s.child->Signal(SIGTERM);
  return s.child->Wait(testing::kExitLimit).value_or(-1);
}

class PGServeServer : public postgres::testing::PgTest {
 protected:
  // The environment that points a world at `schema` as machine `machine`.
  std::map<std::string, std::string> PGEnv(const std::string& schema,
                                           const std::string& machine = "viewer") const {
    return {{"QUORLANT_PG_URL", server_->URL()},
            {"QUORLANT_PG_SCHEMA", schema},
            {"QUORLANT_PG_MACHINE", machine}};
  }

  // A fresh schema (schema_) holding alpha-host's two sessions, served to
  // `viewer` by pg serve with `args`.
  Serving ServePushed(const World& viewer, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnv = {}) {
    schema_ = FreshSchema();
    PushTwoSessions(schema_, "alpha-host", "alpha");
    std::map<std::string, std::string> env = PGEnv(schema_);
    env.insert(extraEnv.begin(), extraEnv.end());
    return startPGServe(viewer, args, env);
  }

  // Writes two sessions into a world and pushes them under `machine`.
  void PushTwoSessions(const std::string& schema, const std::string& machine,
                       const std::string& prefix) {
    World w;
    World::writeFile(w.claudeProject("-work-app") + "/" + prefix + "-one.jsonl",
                     testing::claudeTranscript(prefix + "-one", "explain main"));
    World::writeFile(w.claudeProject("-work-lib") + "/" + prefix + "-two.jsonl",
                     testing::claudeTranscript(prefix + "-two", "write a parser test"));
    testing::Finished push = testing::runQuorlant(w, {"pg", "push"}, PGEnv(schema, machine));
    ASSERT_EQ(push.status, 0) << push.err;
  }

  std::string schema_;
};

TEST_F(PGServeServer, ServesEveryMachineReadOnlyAndAnswersWrites501) {
  const std::string schema = FreshSchema();
  PushTwoSessions(schema, "alpha-host", "alpha");
  PushTwoSessions(schema, "beta-host", "beta");

  World viewer;  // a third machine that only reads
  Serving s = startPGServe(viewer, {}, PGEnv(schema));
  ASSERT_GT(s.port, 0) << s.child->Stdout() << s.child->Stderr();
  const std::string out = s.child->Stdout();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^quorlant v[0-9.]+\S* \(pg read-only\) at )"
                                                R"(http://127\.0\.0\.1:\d+\n$)")))
      << out;

  HttpAnswer version = testing::httpGet(s.port, "/api/v1/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_TRUE(contains(version.body, "\"read_only\":true")) << version.body;

  // Reads: each answer shows data of the pushed archive (or the fixed empty
  // answer of what only a local archive keeps).
  struct Read {
    std::string path;
    std::string want;
  } reads[] = {
      {"/api/v1/sessions?include_one_shot=true", "\"alpha-one\""},
      {"/api/v1/sessions?include_one_shot=true&machine=beta-host", "\"beta-two\""},
      {"/api/v1/sessions/alpha-one", "\"machine\":\"alpha-host\""},
      {"/api/v1/sessions/alpha-one/messages", "explain main"},
      {"/api/v1/sessions/alpha-one/children", "[]"},
      {"/api/v1/sessions/alpha-one/activity", "\"buckets\""},
      {"/api/v1/sessions/beta-two/search?q=parser", "{\"ordinals\":[0]}"},
      {"/api/v1/search?q=parser", "\"beta-two\""},
      {"/api/v1/machines?include_one_shot=true", "\"beta-host\""},
      {"/api/v1/projects?include_one_shot=true", "\"app\""},
      {"/api/v1/agents?include_one_shot=true", "\"claude\""},
      {"/api/v1/stats?include_one_shot=true", "\"session_count\""},
      {"/api/v1/analytics/summary?from=2025-01-01&to=2025-12-31&timezone=UTC",
       "\"total_sessions\""},
      {"/api/v1/analytics/velocity?from=2025-01-01&to=2025-12-31&timezone=UTC", "\"overall\""},
      {"/api/v1/trash", "{\"sessions\":[]}"},
      {"/api/v1/starred", "{\"session_ids\":[]}"},
      {"/api/v1/insights", "{\"insights\":[]}"},
      {"/api/v1/sync/status", "{\"last_sync\":\"\",\"stats\":null}"},
  };
  for (const Read& r : reads) {
    HttpAnswer a = testing::httpGet(s.port, r.path);
    EXPECT_EQ(a.status, 200) << r.path << ": " << a.body;
    EXPECT_TRUE(contains(a.body, r.want)) << r.path << ": " << a.body;
  }
  // The first session of alpha-host's machine filter is not beta's.
  EXPECT_FALSE(contains(
      testing::httpGet(s.port, "/api/v1/sessions?include_one_shot=true&machine=beta-host").body,
      "alpha-one"));

  // Writes: refused before anything changes, each with its endpoint's text.
  // (From the UI's own origin: the server refuses other origins' writes first.)
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const std::string remote = "not available in remote mode";
  struct Write {
    std::string method, path, body;
    int status;
    std::string error;
  } writes[] = {
      {"PATCH", "/api/v1/sessions/alpha-one/rename", R"({"display_name":"renamed"})", 501, remote},
      {"DELETE", "/api/v1/sessions/alpha-one", "", 501, remote},
      {"POST", "/api/v1/sessions/alpha-one/restore", "", 501, remote},
      {"DELETE", "/api/v1/sessions/alpha-one/permanent", "", 501, remote},
      {"DELETE", "/api/v1/trash", "", 501, remote},
      {"PUT", "/api/v1/sessions/alpha-one/star", "", 501, remote},
      {"DELETE", "/api/v1/sessions/alpha-one/star", "", 501, remote},
      {"POST", "/api/v1/starred/bulk", R"({"session_ids":["alpha-one"]})", 501, remote},
      {"POST", "/api/v1/sessions/alpha-one/messages/1/pin", R"({"note":"n"})", 501, remote},
      {"DELETE", "/api/v1/sessions/alpha-one/messages/1/pin", "", 501, remote},
      {"POST", "/api/v1/sync", "", 501, remote},
      {"POST", "/api/v1/resync", "", 501, remote},
      {"POST", "/api/v1/sessions/upload?project=app", "{}", 501,
       "uploads are not available in read-only mode"},
      {"POST", "/api/v1/import/claude-ai", "{}", 501, "import not available in read-only mode"},
      {"POST", "/api/v1/import/chatgpt", "{}", 501, "import not available in read-only mode"},
      {"POST", "/api/v1/sessions/alpha-one/resume", "{}", 501,
       "session launch not available in remote mode"},
      {"POST", "/api/v1/sessions/alpha-one/open", R"({"opener_id":"files"})", 501, remote},
      {"GET", "/api/v1/sessions/alpha-one/directory", "", 501, remote},
      {"PUT", "/api/v1/settings", R"({"remote_access":true})", 501,
       "settings cannot be modified in read-only mode"},
      {"POST", "/api/v1/insights/generate",
       R"({"type":"daily_activity","date_from":"2025-03-01","date_to":"2025-03-01"})", 501,
       "insight generation is not available in read-only mode"},
      // No data directory, so no skill library to write.
      {"PUT", "/api/v1/skills/weekly", R"({"name":"W","instruction":"w"})", 501, remote},
      {"DELETE", "/api/v1/skills/daily_activity", "", 501, remote},
      {"POST", "/api/v1/skills/reset-defaults", "", 501, remote},
      // The mirror keeps no insights: there is nothing to delete.
      {"DELETE", "/api/v1/insights/1", "", 404, "insight not found"},
  };
  for (const Write& wr : writes) {
    HttpAnswer a = testing::httpRequest(s.port, wr.method, wr.path, wr.body, origin);
    EXPECT_EQ(a.status, wr.status) << wr.method << " " << wr.path << ": " << a.body;
    EXPECT_TRUE(contains(a.body, "{\"error\":\"" + wr.error + "\"}"))
        << wr.method << " " << wr.path << ": " << a.body;
  }
  // Nothing was renamed or trashed.
  HttpAnswer after = testing::httpGet(s.port, "/api/v1/sessions/alpha-one");
  EXPECT_EQ(after.status, 200);
  EXPECT_FALSE(contains(after.body, "renamed")) << after.body;
  EXPECT_FALSE(contains(after.body, "deleted_at")) << after.body;

  EXPECT_EQ(stopWithSIGTERM(s), 0) << s.child->Stderr();
  // Neither a local archive nor the instance files of a local server, and
  // no bearer token for a loopback server.
  EXPECT_FALSE(testing::exists(viewer.dataDir() + "/sessions.db"));
  EXPECT_TRUE(testing::filesWithPrefix(viewer.dataDir(), "server.").empty());
  EXPECT_FALSE(contains(readFile(viewer.dataDir() + "/config.toml"), "auth_token"));
}

TEST_F(PGServeServer, ListCursorsOutliveARestartAndTheBasePathIsServed) {
  World viewer;
  Serving first = ServePushed(viewer, {"-base-path", "/quorlant/"});
  ASSERT_GT(first.port, 0) << first.child->Stdout() << first.child->Stderr();
  HttpAnswer page =
      testing::httpGet(first.port, "/quorlant/api/v1/sessions?include_one_shot=true&limit=1");
  ASSERT_EQ(page.status, 200) << page.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("\"next_cursor\":\"([^\"]+)\"")))
      << page.body;
  const std::string cursor = m[1];
  const bool firstIsOne = contains(page.body, "\"alpha-one\"");
  // The UI itself is served under the prefix too.
  HttpAnswer ui = testing::httpGet(first.port, "/quorlant/");
  EXPECT_EQ(ui.status, 200);
  EXPECT_TRUE(contains(ui.body, "<script type=\"module\"")) << ui.body;
  EXPECT_EQ(stopWithSIGTERM(first), 0) << first.child->Stderr();

  Serving second = startPGServe(viewer, {}, PGEnv(schema_));
  ASSERT_GT(second.port, 0) << second.child->Stdout() << second.child->Stderr();
  HttpAnswer next = testing::httpGet(
      second.port, "/api/v1/sessions?include_one_shot=true&limit=1&cursor=" + cursor);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(contains(next.body, firstIsOne ? "\"alpha-two\"" : "\"alpha-one\"")) << next.body;
  // A cursor signed with another key is refused.
  HttpAnswer forged = testing::httpGet(
      second.port, "/api/v1/sessions?include_one_shot=true&limit=1&cursor=" + cursor + "x");
  EXPECT_EQ(forged.status, 400) << forged.body;
  EXPECT_EQ(stopWithSIGTERM(second), 0) << second.child->Stderr();
}

// Reads a watch stream of 127.0.0.1:<port><path> until `needle` arrives or
// `limit` passes; answers what was read. `whileOpen` runs once the request
// is sent.
std::string readStreamUntil(int port, const std::string& path, const std::string& needle,
                            testing::Clock::duration limit,
                            const std::function<void()>& whileOpen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    whileOpen();
    const auto deadline = testing::Clock::now() + limit;
    char buf[4096];
    while (got.find(needle) == std::string::npos && testing::Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

TEST_F(PGServeServer, AnOpenTranscriptHearsOfTheNextPush) {
  const std::string schema = FreshSchema();
  World laptop;
  const std::string file = laptop.claudeProject("-work-app") + "/live.jsonl";
  World::writeFile(file, testing::claudeTranscript("live", "explain main"));
  ASSERT_EQ(testing::runQuorlant(laptop, {"pg", "push"}, PGEnv(schema, "laptop")).status, 0);
  World viewer;
  Serving s = startPGServe(viewer, {}, PGEnv(schema));
  ASSERT_GT(s.port, 0) << s.child->Stdout() << s.child->Stderr();

  const std::string event = "event: session_updated\ndata: live\n\n";
  const std::string stream =
      readStreamUntil(s.port, "/api/v1/sessions/live/watch", event, 30s, [&] {
        // The session goes on on the laptop and is pushed again.
        std::ofstream(file, std::ios::app)
            << R"({"parentUuid":"live-a2","isSidechain":false,"sessionId":"live",)"
            << R"("cwd":"/work/app","type":"user","uuid":"live-u3",)"
            << R"("timestamp":"2025-03-01T10:00:05.000Z",)"
            << R"("message":{"role":"user","content":"now add the tests"}})"
            << "\n";
        testing::Finished push =
            testing::runQuorlant(laptop, {"pg", "push"}, PGEnv(schema, "laptop"));
        EXPECT_TRUE(contains(push.out, "Pushed 1 sessions")) << push.out << push.err;
      });
  EXPECT_TRUE(contains(stream, event)) << stream;
  EXPECT_EQ(stopWithSIGTERM(s), 0);
}

TEST_F(PGServeServer, ANonLoopbackHostDemandsTheBearerToken) {
  World viewer;
  Serving s = ServePushed(viewer, {"-host", "0.0.0.0"});
  ASSERT_GT(s.port, 0) << s.child->Stdout() << s.child->Stderr();
  std::smatch m;
  const std::string config = readFile(viewer.dataDir() + "/config.toml");
  ASSERT_TRUE(std::regex_search(config, m, std::regex("auth_token = \"([^\"]+)\""))) << config;
  const std::string token = m[1];
  const std::string out = s.child->Stdout();
  EXPECT_TRUE(contains(out, "auth_token in " + viewer.dataDir() + "/config.toml\n")) << out;
  EXPECT_TRUE(contains(out, "(pg read-only) backend at http://0.0.0.0:" + std::to_string(s.port) +
                                ", public at http://127.0.0.1:" + std::to_string(s.port) + "\n"))
      << out;

  struct Case {
    std::string name;
    std::string headers;
    int status;
  } cases[] = {
      {"no token", "", 401},
      {"wrong token", "Authorization: Bearer " + token + "x\r\n", 401},
      {"token", "Authorization: Bearer " + token + "\r\n", 200},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/api/v1/version", "/api/v1/sessions?include_one_shot=true"}) {
      EXPECT_EQ(testing::httpGet(s.port, path, c.headers).status, c.status)
          << c.name << " " << path;
    }
  }
  // Writes stay refused for the token's holder too.
  EXPECT_EQ(testing::httpRequest(s.port, "DELETE", "/api/v1/trash", "",
                                 "Authorization: Bearer " + token + "\r\n")
                .status,
            501);

  EXPECT_EQ(stopWithSIGTERM(s), 0);
  for (const std::string& text :
       {s.child->Stdout(), s.child->Stderr(), readFile(viewer.dataDir() + "/debug.log")}) {
    EXPECT_FALSE(contains(text, token));
  }
}

// Behind the managed proxy every client arrives from loopback, so the
// server asks everyone for the token: pg serve must have one to give.
TEST_F(PGServeServer, BehindTheManagedProxyTheTokenIsRequiredAndExists) {
  World viewer;
  const int publicPort = testing::freePort();
  const std::string publicURL = "http://127.0.0.1:" + std::to_string(publicPort);
  Serving s = ServePushed(
      viewer, {"-proxy", "caddy", "-public-url", publicURL, "-caddy-bin", "/usr/bin/caddy"},
      {{"XDG_DATA_HOME", viewer.root() + "/xdg-data"},
       {"XDG_CONFIG_HOME", viewer.root() + "/xdg-config"}});
  ASSERT_GT(s.port, 0) << s.child->Stdout() << s.child->Stderr();
  ASSERT_TRUE(s.child->WaitStdoutContains(", public at " + publicURL + "\n", 5s))
      << s.child->Stdout();
  std::smatch m;
  const std::string config = readFile(viewer.dataDir() + "/config.toml");
  ASSERT_TRUE(std::regex_search(config, m, std::regex("auth_token = \"([^\"]+)\""))) << config;
  const std::string token = m[1];
  EXPECT_EQ(testing::httpGet(publicPort, "/api/v1/sessions/alpha-one").status, 401);
  EXPECT_EQ(testing::httpGet(publicPort, "/api/v1/sessions/alpha-one",
                             "Authorization: Bearer " + token + "\r\n")
                .status,
            200);
  EXPECT_EQ(stopWithSIGTERM(s), 0) << s.child->Stderr();
  EXPECT_FALSE(contains(s.child->Stdout() + s.child->Stderr(), token));
}

TEST_F(PGServeServer, SchemaChecks) {
  // A read-only database role cannot migrate: the server logs that and
  // serves, because the columns it reads are there.
  const std::string schema = FreshSchema();
  PushTwoSessions(schema, "alpha-host", "alpha");
  auto admin = AdminPool(schema);
  const std::string role = "reader_" + schema;
  const util::Context bg = util::Context::Background();
  for (const std::string& sql :
       {"CREATE ROLE " + role + " LOGIN PASSWORD 'reader-pw'",
        "GRANT USAGE ON SCHEMA \"" + schema + "\" TO " + role,
        "GRANT SELECT ON ALL TABLES IN SCHEMA \"" + schema + "\" TO " + role,
        // Pretend an older program wrote the schema, so a migration is due.
        std::string("UPDATE sync_metadata SET value = (value::int - 1)::text WHERE key = "
                    "'schema_version'")}) {
    ASSERT_TRUE(admin->Exec(bg, sql).ok()) << sql;
  }
  std::map<std::string, std::string> env = PGEnv(schema);
  env["QUORLANT_PG_URL"] = "postgres://" + role +
                           ":reader-pw@127.0.0.1:" + std::to_string(server_->port()) +
                           "/postgres?sslmode=disable";
  World viewer;
  Serving s = startPGServe(viewer, {}, env);
  ASSERT_GT(s.port, 0) << s.child->Stdout() << s.child->Stderr();
  EXPECT_EQ(testing::httpGet(s.port, "/api/v1/sessions/alpha-one").status, 200);
  EXPECT_EQ(stopWithSIGTERM(s), 0);
  const std::string log = readFile(viewer.dataDir() + "/debug.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(pg serve: auto-migrate: .+ \(continuing\)\n)")))
      << log;
  EXPECT_FALSE(contains(log, "reader-pw"));

  // Refused before serving: a schema whose tables lack the columns the
  // store reads, and a cursor secret that is not base64.
  const std::string broken = FreshSchema();
  ASSERT_TRUE(AdminPool(broken)->Exec(bg, "CREATE TABLE sessions (id TEXT PRIMARY KEY)").ok());
  World badSecret;
  World::writeFile(badSecret.dataDir() + "/config.toml", "cursor_secret = \"not base64!\"\n");
  struct Refusal {
    std::string name;
    const World* world;
    std::string schema;
    std::vector<std::string> err;  // each expected within standard error
  } refusals[] = {
      {"incompatible schema",
       &viewer,
       broken,
       {"fatal: pg serve: schema incompatible: sessions table missing required columns: ",
        "\nDrop and recreate the PG schema, then run 'quorlant pg push --full' to repopulate.\n"}},
      {"cursor secret",
       &badSecret,
       schema,
       {"fatal: invalid cursor secret: illegal base64 data at input byte "}},
  };
  for (const Refusal& r : refusals) {
    testing::Finished run = testing::runQuorlant(
        *r.world, {"pg", "serve", "-port", std::to_string(testing::freePort())}, PGEnv(r.schema));
    EXPECT_EQ(run.status, 1) << r.name;
    for (const std::string& want : r.err)
      EXPECT_TRUE(contains(run.err, want)) << r.name << ": " << run.err;
  }
}

}  // namespace
}  // namespace quorlant::cmd
