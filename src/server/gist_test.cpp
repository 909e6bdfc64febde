/*
 * Runs the gist and token functions against a FakeGithub on loopback. The tests check both what
 * reached the server (headers and JSON body) and how each answer becomes a result or an error.
 * Failure cases reuse one fake, changing its configured answer between calls.
 */
#include "server/gist.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/fake_github_testing.h"

namespace quorlant::server {
namespace {

using testing::FakeGithub;

TEST(CreateGist, SendsAPublicGistAndReadsTheAnswer) {
  FakeGithub gh;
  // The valid two-byte "é" passes through; \xff is replaced by U+FFFD, which appears as
  // \xef\xbf\xbd in the expected content.
  const std::string page = "<html>caf\xc3\xa9 \xff</html>";  // a byte that is not UTF-8
  auto g = createGistWithURL(util::Context(), gh.url() + "/gists", "tok-1", "p-20240501.html",
                             "Agent session: p - hi", page);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->ID, "abc123");
  EXPECT_EQ(g->HTMLURL, "https://gist.example/abc123");
  EXPECT_EQ(g->OwnerLogin, "octo");

  auto seen = gh.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "token tok-1");
  EXPECT_EQ(seen[0].accept, "application/vnd.github.v3+json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "quorlant");
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["public"], true);
  EXPECT_EQ(body["description"], "Agent session: p - hi");
  ASSERT_EQ(body["files"].size(), 1u);
  EXPECT_EQ(body["files"]["p-20240501.html"]["content"], "<html>caf\xc3\xa9 \xef\xbf\xbd</html>");
}

TEST(CreateGist, Failures) {
  FakeGithub gh;
  const std::string big(2000, 'x');
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {422, R"({"message":"Validation Failed"})",
       R"(github API error: 422: {"message":"Validation Failed"})"},
      {401, R"({"message":"Bad credentials"})",
       R"(github API error: 401: {"message":"Bad credentials"})"},
      // Only the first 512 bytes of a long answer are kept.
      {503, big, "github API error: 503: " + big.substr(0, 512)},
      {201, "not json", "parsing github response: "},
  };
  for (const Case& c : cases) {
    gh.SetGist(c.status, c.body);
    auto g = createGistWithURL(util::Context(), gh.url() + "/gists", "t", "f", "d", "c");
    ASSERT_FALSE(g.ok()) << c.status;
    EXPECT_EQ(g.error().message().substr(0, c.want.size()), c.want) << c.status;
    // Allows up to 64 bytes after the expected beginning: enough for a parser's detail, but far
    // too few for the rest of a 2000-byte answer.
    EXPECT_LE(g.error().message().size(), c.want.size() + 64) << c.status;
  }
  // Nothing listening.
  auto g = createGistWithURL(util::Context(), "http://127.0.0.1:1/gists", "t", "f", "d", "c");
  ASSERT_FALSE(g.ok());
  // rfind(prefix, 0) returns 0 only when the message starts with the prefix.
  EXPECT_EQ(g.error().message().rfind("github request failed: ", 0), 0u) << g.error().message();
}

TEST(ValidateGithubToken, LoginOrTheReason) {
  FakeGithub gh;
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;  // the login, or the error's beginning
  } cases[] = {
      {200, R"({"login":"octo"})", true, "octo"},
      {401, R"({"message":"Bad credentials"})", false, "invalid GitHub token"},
      {403, "{}", false, "GitHub API error: 403"},
      {500, "oops", false, "GitHub API error: 500"},
      {200, "<html>", false, "parsing user response: "},
  };
  for (const Case& c : cases) {
    gh.SetUser(c.status, c.body);
    auto login = validateGithubTokenWithURL(util::Context(), gh.url() + "/user", "tok");
    ASSERT_EQ(login.ok(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(*login, c.want);
    } else {
      EXPECT_EQ(login.error().message().rfind(c.want, 0), 0u) << login.error().message();
    }
  }
  // Only the last request is checked; every call sends the same token.
  EXPECT_EQ(gh.seen().back().authorization, "token tok");
}

TEST(EscapePathSegment, KeepsTheSafeSetOnly) {
  // The space and the slash are both escaped, so a name cannot add a path level.
  EXPECT_EQ(escapePathSegment("my proj/x-2024.html"), "my%20proj%2Fx-2024.html");
  EXPECT_EQ(escapePathSegment("a~$&+:=@b"), "a~$&+:=@b");
  EXPECT_EQ(escapePathSegment("caf\xc3\xa9?#%"), "caf%C3%A9%3F%23%25");
}

}  // namespace
}  // namespace quorlant::server
