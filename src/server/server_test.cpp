/*
 * Runs the server's request pipeline end to end over real HTTP on loopback, with httplib as the
 * client, mostly through table-driven Case lists that RunCases sends in order over one connection.
 * The servers get no store and no engine, so the sync and version routes show how access control,
 * Host and Origin checks, CORS and security headers decide each answer before any handler does
 * store work. Further tests cover the base path, the read_only version flag, listen and shutdown
 * order, IPv6 hosts, FindAvailablePort, the web asset table and the web UI's fallback to its index
 * page.
 */
#include "server/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "server/api_test_env.h"
#include "server/http_server.h"
#include "server/test_support.h"
#include "server/web_assets.h"
#include "util/log.h"

namespace quorlant::server {
namespace {

using namespace std::chrono_literals;

// ReadOnly is false, so the version answer leaves out "read_only"; kVersionBody below is the exact
// JSON this value produces.
const VersionInfo kVersion{"1.2.3", "abc123", "2024-01-01T00:00:00Z", false};

// A Server on 127.0.0.1 and an ephemeral port. The endpoints exercised here
// never reach the store, so none is given.
class RunningServer : public testing::ApiServer {
 public:
  // configure edits the Config before the server starts; extra options are applied after
  // WithVersion(kVersion), so a test can pass its own WithVersion and have it win.
  explicit RunningServer(const std::function<void(config::Config&)>& configure = nullptr,
                         std::vector<Option> extra = {})
      : ApiServer(nullptr, nullptr, WithVersionFirst(std::move(extra)), configure) {}

 private:
  // Order matters because New applies options in sequence: kVersion must come first so that any
  // later option replaces it.
  static std::vector<Option> WithVersionFirst(std::vector<Option> extra) {
    std::vector<Option> opts{WithVersion(kVersion)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return opts;
  }
};

// One request and the response it must get; headers are sent as given, so an explicit Host or
// Origin replaces httplib's default.
struct Case {
  const char* name;
  const char* method;
  std::string path;
  httplib::Headers headers;
  int status;
  std::string body;  // expected body, or a part of it when it begins with "~"
  std::map<std::string, std::string> want_headers;  // "" means absent
};

// Stops at the first case whose request gets no response at all (ASSERT_TRUE returns from
// RunCases); every other mismatch is reported with the case name and the run goes on.
void RunCases(RunningServer& s, const std::vector<Case>& cases) {
  httplib::Client cli("127.0.0.1", s.port());
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // An empty expected body is compared exactly, so "" asserts an empty body, as for a 204
    // preflight; only a leading "~" turns on substring matching.
    if (!c.body.empty() && c.body[0] == '~') {
      EXPECT_NE(res->body.find(c.body.substr(1)), std::string::npos) << c.name << ": " << res->body;
    } else {
      EXPECT_EQ(res->body, c.body) << c.name;
    }
    for (const auto& [k, v] : c.want_headers) {
      // An empty expected value asserts the header is absent, e.g. no Content-Security-Policy on a
      // JSON answer.
      if (v.empty()) {
        EXPECT_FALSE(res->has_header(k)) << c.name << ": " << k;
      } else {
        EXPECT_EQ(res->get_header_value(k), v) << c.name << ": " << k;
      }
    }
  }
}

// Keys appear in declaration order and the body ends with a newline; "read_only" is absent because
// kVersion.ReadOnly is false.
const std::string kVersionBody =
    "{\"version\":\"1.2.3\",\"commit\":\"abc123\",\"build_date\":\"2024-01-01T00:00:00Z\"}\n";
// Sync needs an engine, which these servers have none of.
const std::string kNoEngine = "{\"error\":\"not available in remote mode\"}\n";
// Substring match, since the full index page is longer; every route that falls through to the web
// UI must contain this text.
const std::string kIndexPage = "~The web interface is not part of this build.";

// Default configuration, no token: only loopback peers, and only loopback Host names with the
// right port, are served.
TEST(ServerPipeline, LoopbackWithoutToken) {
  RunningServer s;
  const std::string own = s.origin();
  const std::string port = std::to_string(s.port());
  // A 501 from sync proves the request passed the origin check and reached the handler; a mutation
  // needs the server's own Origin, while a read from a foreign origin succeeds but gets no
  // Access-Control-Allow-Origin. An unlisted method or unknown API path falls through to the web
  // UI's index with 200.
  RunCases(s, {
      {"version", "GET", "/api/v1/version", {}, 200, kVersionBody,
       {{"Content-Type", "application/json"}, {"Content-Security-Policy", ""},
        {"X-Frame-Options", ""}}},
      {"localhost host", "GET", "/api/v1/version", {{"Host", "localhost:" + port}}, 200,
       kVersionBody, {}},
      {"wrong host", "GET", "/api/v1/version", {{"Host", "evil.example:" + port}}, 403,
       "Forbidden\n", {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"foreign origin read", "GET", "/api/v1/version", {{"Origin", "http://evil.example"}}, 200,
       kVersionBody, {{"Access-Control-Allow-Origin", ""}, {"Vary", "Origin"}}},
      {"own origin read", "GET", "/api/v1/version", {{"Origin", own}}, 200, kVersionBody,
       {{"Access-Control-Allow-Origin", own},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Authorization"}}},
      {"mutation from own origin", "POST", "/api/v1/sync", {{"Origin", own}}, 501,
       kNoEngine, {{"Access-Control-Allow-Origin", own}}},
      {"mutation without origin", "POST", "/api/v1/sync", {}, 403, "Forbidden\n", {}},
      {"mutation from foreign origin", "POST", "/api/v1/sync",
       {{"Origin", "http://evil.example"}}, 403, "Forbidden\n", {}},
      {"preflight own origin", "OPTIONS", "/api/v1/sessions", {{"Origin", own}}, 204, "",
       {{"Access-Control-Allow-Origin", own}}},
      {"preflight without origin", "OPTIONS", "/api/v1/sessions", {}, 204, "", {}},
      {"preflight foreign origin", "OPTIONS", "/api/v1/sessions",
       {{"Origin", "http://evil.example"}}, 403, "Forbidden\n", {}},
      {"timed route", "GET", "/api/v1/sync/status", {}, 200,
       "{\"last_sync\":\"\",\"stats\":null}\n", {{"Content-Type", "application/json"}}},
      {"ui route", "GET", "/sessions/abc", {}, 200, kIndexPage,
       {{"X-Frame-Options", "DENY"}, {"Content-Type", "text/html; charset=utf-8"}}},
      {"unlisted method on api path", "DELETE", "/api/v1/version", {{"Origin", own}}, 200,
       kIndexPage, {}},
      {"unknown api path", "GET", "/api/v1/nonexistent", {}, 200, kIndexPage, {}},
      {"index file", "GET", "/index.html", {}, 301, "", {{"Location", "./"}}},
  });

  httplib::Client cli("127.0.0.1", s.port());
  auto ui = cli.Get("/");
  ASSERT_TRUE(ui);
  EXPECT_NE(ui->get_header_value("Content-Security-Policy")
                .find("connect-src 'self' http://127.0.0.1:" + port + " ws://127.0.0.1:" + port +
                      " http://localhost:" + port + " ws://localhost:" + port + ";"),
            std::string::npos);
}

// With remote access and a token, every API request needs the token, even from loopback; a valid
// bearer skips the Host check and may mutate from any origin.
TEST(ServerPipeline, RemoteAccessWithToken) {
  RunningServer s([](config::Config& c) {
    c.RemoteAccess = true;
    c.AuthToken = "tok-123";
  });
  const std::string port = std::to_string(s.port());
  // "a%2Fb" reaches the handler and is refused as an invalid id, which shows the query token
  // passed access control on the watch route; elsewhere, or next to a wrong bearer header, the
  // query token is ignored.
  RunCases(s, {
      {"no token, loopback", "GET", "/api/v1/version", {}, 401, "Unauthorized\n", {}},
      {"bearer token skips host check", "GET", "/api/v1/version",
       {{"Authorization", "Bearer tok-123"}, {"Host", "box.example:" + port}}, 200, kVersionBody,
       {}},
      {"wrong token echoes origin", "GET", "/api/v1/version",
       {{"Authorization", "Bearer nope"}, {"Origin", "http://evil.example"}}, 401,
       "Unauthorized\n", {{"Access-Control-Allow-Origin", "http://evil.example"}, {"Vary", "Origin"}}},
      {"prefix is exact", "GET", "/api/v1/version", {{"Authorization", "bearer tok-123"}}, 401,
       "Unauthorized\n", {}},
      // Past the access check, the handler refuses the malformed id.
      {"query token on watch", "GET", "/api/v1/sessions/a%2Fb/watch?token=tok-123", {}, 400,
       "{\"error\":\"invalid session id\"}\n", {}},
      {"query token elsewhere", "GET", "/api/v1/sessions?token=tok-123", {}, 401,
       "Unauthorized\n", {}},
      {"wrong bearer is not retried with the query", "GET",
       "/api/v1/sessions/abc/watch?token=tok-123", {{"Authorization", "Bearer nope"}}, 401,
       "Unauthorized\n", {}},
      {"preflight needs no token", "OPTIONS", "/api/v1/sessions",
       {{"Origin", "http://any.example"}}, 204, "",
       {{"Access-Control-Allow-Origin", "http://any.example"}}},
      {"token holder may mutate from anywhere", "POST", "/api/v1/sync",
       {{"Authorization", "Bearer tok-123"}, {"Origin", "http://any.example"}}, 501,
       kNoEngine, {{"Access-Control-Allow-Origin", "http://any.example"}}},
      {"ui needs no token", "GET", "/", {}, 200, kIndexPage, {}},
  });
}

// A proxy mode or a public URL each make the token mandatory even for loopback peers, without
// remote access being on.
TEST(ServerPipeline, ProxiedServerRequiresTokenFromLoopback) {
  // Behind a reverse proxy every client arrives from a loopback address.
  for (auto configure : std::vector<std::function<void(config::Config&)>>{
           [](config::Config& c) { c.Proxy.Mode = "caddy"; },
           [](config::Config& c) {
             // The public origin lets Host "box.example:8443" through once the token is given.
             c.PublicURL = "https://box.example:8443";
             c.PublicOrigins = {"https://box.example:8443"};
           },
       }) {
    RunningServer s([&](config::Config& c) {
      configure(c);
      c.AuthToken = "tok-123";  // remote access itself stays off
    });
    RunCases(s, {
        {"no token", "GET", "/api/v1/version", {}, 401, "Unauthorized\n", {}},
        {"token", "GET", "/api/v1/version", {{"Authorization", "Bearer tok-123"}}, 200,
         kVersionBody, {}},
        {"public host with token", "GET", "/api/v1/version",
         {{"Authorization", "Bearer tok-123"}, {"Host", "box.example:8443"}}, 200, kVersionBody,
         {}},
    });
    // A loopback peer would normally see the token, but with a proxy or public URL configured it
    // must not.
    Request local;
    local.remote_addr = "127.0.0.1:5000";
    EXPECT_FALSE(s.srv().mayRevealToken(local)) << "the token never goes back through a proxy";
  }

  // Proxy on but no token configured: even an empty bearer is refused, so an empty token never
  // matches.
  RunningServer no_token([](config::Config& c) { c.Proxy.Mode = "caddy"; });
  RunCases(no_token, {
      {"no token configured: nobody", "GET", "/api/v1/version", {{"Authorization", "Bearer "}},
       401, "Unauthorized\n", {}},
  });
}

// Real connections from the test always come from loopback, so these requests are built in memory
// with a LAN peer address and passed straight to Handler().
TEST(ServerPipeline, PeersOtherThanLoopback) {
  RunningServer plain;
  RunningServer remote([](config::Config& c) {
    c.RemoteAccess = true;
    c.AuthToken = "tok-123";
  });
  // Host is a loopback name, so only the peer address differs from an accepted request; a plain
  // server answers 403, a remote-access server 401 without the token and 200 with it.
  auto ask = [](Server& srv, const char* auth) {
    Request r;
    r.method = "GET";
    r.raw_path = r.path = "/api/v1/version";
    r.host = "127.0.0.1:3815";
    r.remote_addr = "192.168.1.20:5000";
    if (auth) r.header.Set("Authorization", auth);
    testing::MemoryWriter w;
    srv.Handler()(w, r);
    return std::make_pair(w.status, w.body);
  };
  EXPECT_EQ(ask(plain.srv(), nullptr), std::make_pair(403, std::string("Forbidden\n")));
  EXPECT_EQ(ask(remote.srv(), nullptr), std::make_pair(401, std::string("Unauthorized\n")));
  EXPECT_EQ(ask(remote.srv(), "Bearer tok-123"), std::make_pair(200, kVersionBody));

  Request far;
  far.remote_addr = "192.168.1.20:5000";
  Request near;
  // A bracketed IPv6 loopback peer counts as local, so the token may be revealed to it.
  near.remote_addr = "[::1]:5000";
  EXPECT_FALSE(plain.srv().mayRevealToken(far));
  EXPECT_TRUE(plain.srv().mayRevealToken(near));
}

// WithBasePath trims the trailing slash, so the base is "/archive"; the bare base redirects to
// "/archive/", everything outside it gets a plain 404, and index pages gain a <base href> with
// local links rewritten under the prefix.
TEST(ServerPipeline, BasePath) {
  RunningServer s(nullptr, {WithBasePath("/archive/")});
  RunCases(s, {
      {"bare base path", "GET", "/archive", {}, 301, "Moved Permanently\n",
       {{"Location", "/archive/"}}},
      {"api under base path", "GET", "/archive/api/v1/version", {}, 200, kVersionBody,
       {{"Content-Security-Policy", ""}}},
      {"outside base path", "GET", "/other", {}, 404, "404 page not found\n", {}},
      {"api outside base path", "GET", "/api/v1/version", {}, 404, "404 page not found\n", {}},
      {"page under base path", "GET", "/archive/", {}, 200,
       "~<head>\n    <base href=\"/archive/\">", {{"X-Frame-Options", "DENY"}}},
      {"local links rewritten", "GET", "/archive/sessions/x", {}, 200,
       "~href=\"/archive/api/v1/version\"", {}},
      {"index under base path", "GET", "/archive/index.html", {}, 200, "~<base href=", {}},
  });
}

// The second WithVersion replaces kVersion, and "read_only" is then appended after the other three
// keys.
TEST(ServerVersion, ReadOnlyFlagOnlyWhenSet) {
  VersionInfo ro = kVersion;
  ro.ReadOnly = true;
  RunningServer s(nullptr, {WithVersion(ro)});
  httplib::Client cli("127.0.0.1", s.port());
  auto res = cli.Get("/api/v1/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "{\"version\":\"1.2.3\",\"commit\":\"abc123\",\"build_date\":\"2024-01-01T00:00:00Z\","
            "\"read_only\":true}\n");
}

// Shutdown before any Listen succeeds; ListenAndServe runs on its own thread until Shutdown, then
// returns ErrServerClosed.
TEST(ServerLifecycle, ListenServeShutdown) {
  config::Config cfg;
  cfg.Port = 0;
  // Null store and engine are accepted here because nothing in this test sends a request.
  auto never = Server::New(cfg, nullptr, nullptr, {});
  EXPECT_TRUE(never->Shutdown(util::Context()).ok()) << "shutdown before start";

  util::LogCapture logs;
  auto srv = Server::New(cfg, nullptr, nullptr, {WithVersion(kVersion)});
  util::Error result;
  std::thread t([&] { result = srv->ListenAndServe(); });
  // Port() stays 0 until Listen has bound, so the test polls it rather than reading it right after
  // starting the thread.
  ASSERT_TRUE(testing::Eventually([&] { return srv->Port() != 0; }));
  EXPECT_TRUE(logs.Contains("Starting server at http://127.0.0.1:" + std::to_string(srv->Port())));
  EXPECT_TRUE(srv->Shutdown(util::Context::WithTimeout(util::Context(), 5s)).ok());
  t.join();
  EXPECT_TRUE(result.Is(ErrServerClosed));

  // A port in use: the listen error comes back at once.
  auto fd = OpenListener("127.0.0.1", 0);
  ASSERT_TRUE(fd.ok());
  // getsockname reads back the ephemeral port the held listener got, which then becomes the
  // configured port.
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  cfg.Port = ntohs(a.sin_port);
  // The port is held, so ListenAndServe fails in Listen and returns at once without a serving
  // thread.
  auto busy = Server::New(cfg, nullptr, nullptr, {});
  util::Error err = busy->ListenAndServe();
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  ::close(*fd);
}

// Skipped where ::1 cannot be bound; the log URL writes an IPv6 host in brackets.
TEST(ServerLifecycle, IPv6LoopbackHost) {
  auto probe = OpenListener("::1", 0);
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  ::close(*probe);
  util::LogCapture logs;
  RunningServer s([](config::Config& c) { c.Host = "::1"; });
  EXPECT_TRUE(logs.Contains("Starting server at http://[::1]:" + std::to_string(s.port())));
  httplib::Client cli("::1", s.port());
  auto res = cli.Get("/api/v1/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Reads the socket's address as sockaddr_in, so it is only used on IPv4 listeners.
int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// While the start port is held the result is a later port within start..start+99 that is itself
// bindable; once released, start itself comes back.
TEST(FindAvailablePort, FirstFreeFromStart) {
  auto held = OpenListener("127.0.0.1", 0);
  ASSERT_TRUE(held.ok());
  const int taken = BoundPort(*held);
  const int next = FindAvailablePort("127.0.0.1", taken);
  EXPECT_GT(next, taken) << "the start port is taken";
  EXPECT_LT(next, taken + 100);
  auto check = OpenListener("127.0.0.1", next);
  EXPECT_TRUE(check.ok()) << "the port it found is free";
  if (check.ok()) ::close(*check);
  ::close(*held);
  EXPECT_EQ(FindAvailablePort("127.0.0.1", taken), taken) << "free again";

  // All of start..start+99 taken (by us, or by anyone else): start comes back.
  const int start = 20000 + static_cast<int>(getpid() % 20000);
  std::vector<int> fds;
  for (int p = start; p < start + 100; p++) {
    auto fd = OpenListener("127.0.0.1", p);
    if (fd.ok()) fds.push_back(*fd);
  }
  EXPECT_EQ(FindAvailablePort("127.0.0.1", start), start);
  for (int fd : fds) ::close(fd);
}

// Find matches whole file paths only, so the directory prefix "assets" is not found; a dot in a
// directory name is no extension, giving application/octet-stream.
TEST(WebAssets, LookupAndTypes) {
  const WebAssets files({{"index.html", "text/html; charset=utf-8", "<html>"},
                         {"assets/app.js", "text/javascript; charset=utf-8", "js"}});
  ASSERT_TRUE(files.Find("assets/app.js"));
  EXPECT_EQ(files.Find("assets/app.js")->data, "js");
  EXPECT_FALSE(files.Find("assets"));
  EXPECT_FALSE(files.Find("missing.css"));
  EXPECT_TRUE(EmbeddedWebAssets().Find("index.html"));
  EXPECT_EQ(ContentTypeForPath("a/b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeForPath("site.webmanifest"), "application/manifest+json");
  EXPECT_EQ(ContentTypeForPath("a.b/noext"), "application/octet-stream");
}

TEST(ServerSPA, ServesEmbeddedFilesAndIndexForEverythingElse) {
  // Static because WithWebAssets requires the assets to outlive the server.
  static const WebAssets files({{"index.html", "text/html; charset=utf-8",
                                 "<html><head><script src=\"/app.js\"></script></head></html>"},
                                {"app.js", "text/javascript; charset=utf-8", "let x = 1;"}});
  RunningServer s(nullptr, {WithWebAssets(&files)});
  // A missing file is answered with the index page, not a 404; HEAD returns the status with an
  // empty body.
  RunCases(s, {
      {"file", "GET", "/app.js", {}, 200, "let x = 1;",
       {{"Content-Type", "text/javascript; charset=utf-8"}}},
      {"missing file", "GET", "/missing.css", {}, 200, "~<script src=\"/app.js\">",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"head", "HEAD", "/app.js", {}, 200, "", {}},
  });
}

}  // namespace
}  // namespace quorlant::server
