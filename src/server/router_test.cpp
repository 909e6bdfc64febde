/*
 * Checks route selection against a table of API-style patterns, the 404 answer, pattern
 * validation, and that wildcard values reach the handler through the request. TableRouter
 * registers one no-op handler for every pattern. Selection is therefore judged only by the pattern
 * text and values that Router::Match reports.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include "server/test_support.h"

namespace quorlant::server {
namespace {

// with_catch_all adds "/", so every request that matches nothing else lands there. Without it,
// unmatched requests get 404.
Router TableRouter(bool with_catch_all = true) {
  Router r;
  auto h = [](ResponseWriter& w, Request& req) {};
  for (const char* p : {
           "GET /api/v1/sessions",
           "GET /api/v1/sessions/{id}",
           "DELETE /api/v1/sessions/{id}",
           "POST /api/v1/sessions/{id}/restore",
           "DELETE /api/v1/sessions/{id}/star",
           "POST /api/v1/sessions/upload",
           "POST /api/v1/sessions/{id}/messages/{messageId}/pin",
           "GET /api/v1/skills/{slug}",
           "POST /api/v1/skills/reset-defaults",
           "GET /api/v1/version",
           "GET /files/{path...}",
           "/static/",
       }) {
    r.Handle(p, h);
  }
  if (with_catch_all) r.Handle("/", h);
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  const Router r = TableRouter();
  using Values = std::vector<std::pair<std::string, std::string>>;
  // Rows to note: "upload/restore" takes the {id}/restore route because the literal upload route
  // has one segment fewer. GET of "skills/reset-defaults" takes {slug} because that literal exists
  // only for POST. "/static" without the slash falls to "/", since a prefix pattern needs one more
  // segment.
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;
    Values values;
  } cases[] = {
      {"GET", "/api/v1/sessions", "GET /api/v1/sessions", {}},
      {"GET", "/api/v1/sessions/abc", "GET /api/v1/sessions/{id}", {{"id", "abc"}}},
      {"HEAD", "/api/v1/sessions/abc", "GET /api/v1/sessions/{id}", {{"id", "abc"}}},
      {"POST", "/api/v1/sessions/upload", "POST /api/v1/sessions/upload", {}},
      {"POST", "/api/v1/sessions/upload/restore", "POST /api/v1/sessions/{id}/restore",
       {{"id", "upload"}}},
      {"DELETE", "/api/v1/sessions/x", "DELETE /api/v1/sessions/{id}", {{"id", "x"}}},
      {"DELETE", "/api/v1/sessions/x/star", "DELETE /api/v1/sessions/{id}/star", {{"id", "x"}}},
      {"POST", "/api/v1/sessions/s1/messages/42/pin",
       "POST /api/v1/sessions/{id}/messages/{messageId}/pin", {{"id", "s1"}, {"messageId", "42"}}},
      // An escaped "/" stays inside its segment; the value is unescaped.
      {"GET", "/api/v1/sessions/codex%3Aa%2Fb", "GET /api/v1/sessions/{id}", {{"id", "codex:a/b"}}},
      {"POST", "/api/v1/skills/reset-defaults", "POST /api/v1/skills/reset-defaults", {}},
      {"GET", "/api/v1/skills/reset-defaults", "GET /api/v1/skills/{slug}",
       {{"slug", "reset-defaults"}}},
      {"GET", "/files/a/b%20c", "GET /files/{path...}", {{"path", "a/b c"}}},
      {"GET", "/static/app.js", "/static/", {}},
      // Everything else reaches the catch-all: a method the table does not
      // list, an unknown API path, a trailing slash, a UI route.
      {"DELETE", "/api/v1/version", "/", {}},
      {"PATCH", "/api/v1/sessions", "/", {}},
      {"GET", "/api/v1/nonexistent", "/", {}},
      {"GET", "/api/v1/sessions/", "/", {}},
      {"GET", "/sessions/abc", "/", {}},
      {"GET", "/static", "/", {}},
  };
  // Each row gives the pattern Match must return and the exact wildcard values in pattern order.
  // Rows that reach the catch-all expect no values.
  for (const auto& c : cases) {
    Values values;
    EXPECT_EQ(r.Match(c.method, c.path, &values), c.pattern) << c.method << " " << c.path;
    EXPECT_EQ(values, c.values) << c.method << " " << c.path;
  }
}

TEST(Router, NoMatchAnswers404AndBadPatternsAreRefused) {
  // Without the catch-all, "/nothing/here" matches no pattern, so ServeHTTP must answer itself.
  const Router r = TableRouter(/*with_catch_all=*/false);
  testing::MemoryWriter w;
  Request req;
  req.method = "GET";
  req.raw_path = req.path = "/nothing/here";
  r.ServeHTTP(w, req);
  EXPECT_EQ(w.status, 404);
  // The expected body ends with a line break after the message passed to HttpError.
  EXPECT_EQ(w.body, "404 page not found\n");

  Router bad;
  auto h = [](ResponseWriter&, Request&) {};
  // These are refused in turn: a path without a leading "/", a rest wildcard that is not last, and
  // a wildcard sharing a segment with literal text.
  EXPECT_THROW(bad.Handle("GET api/v1", h), std::invalid_argument);
  EXPECT_THROW(bad.Handle("GET /a/{rest...}/b", h), std::invalid_argument);
  EXPECT_THROW(bad.Handle("GET /a/x{id}", h), std::invalid_argument);
}

TEST(Router, SetsPathValuesOnTheRequest) {
  Router r;
  std::string seen;
  r.Handle("PUT /api/v1/sessions/{id}/star", [&](ResponseWriter& w, Request& req) {
    // A name that no wildcard set reads as empty, as the expected "a b|" shows.
    seen = req.PathValue("id") + "|" + req.PathValue("missing");
  });
  testing::MemoryWriter w;
  Request req;
  req.method = "PUT";
  // Only raw_path is set. Matching and values come from it, so "%20" reaches the handler unescaped
  // as a space.
  req.raw_path = "/api/v1/sessions/a%20b/star";
  r.ServeHTTP(w, req);
  EXPECT_EQ(seen, "a b|");
}

}  // namespace
}  // namespace quorlant::server
