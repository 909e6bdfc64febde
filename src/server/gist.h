// Publishing a page as a public GitHub gist, and checking a GitHub token,
// over GitHub's REST API. Addresses come from the caller, so tests can
// point them at a fake GitHub.
#pragma once

#include <string>

#include "util/context.h"
#include "util/result.h"

namespace quorlant::server {

// The outside addresses of publishing. Defaults are GitHub's own.
struct GithubEndpoints {
  std::string api_base = "https://api.github.com";              // "/gists", "/user" below it
  std::string raw_base = "https://gist.githubusercontent.com";  // "/<owner>/<id>/raw/<file>"
  std::string preview_base = "https://htmlpreview.github.io";   // "/?<raw address>"
};

// The fields read from GitHub's answer to a new gist.
struct gistResponse {
  std::string ID;
  std::string HTMLURL;
  std::string OwnerLogin;
};

// POSTs a public gist of one file. Errors: "github request failed: ...",
// "github API error: <status>: <at most 512 bytes of the answer>",
// "parsing github response: ...".
util::Result<gistResponse> createGistWithURL(const util::Context& ctx, const std::string& url,
                                             const std::string& token, const std::string& filename,
                                             const std::string& description,
                                             const std::string& content);

// The login of the token's user. Errors: "invalid GitHub token" (401),
// "GitHub API error: <status>", "validating token: ...", "parsing user
// response: ...".
util::Result<std::string> validateGithubTokenWithURL(const util::Context& ctx,
                                                     const std::string& url,
                                                     const std::string& token);

// `s` as one path segment: ASCII letters, digits, "-_.~$&+:=@" stay, every
// other byte is %XX (upper-case hex).
std::string escapePathSegment(const std::string& s);

}  // namespace quorlant::server
