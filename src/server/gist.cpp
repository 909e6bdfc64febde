/*
 * Talks to GitHub's REST API through the platform HTTP client. One function POSTs a one-file
 * public gist and reads its id, address and owner from the answer; another GETs the token's user
 * and returns its login; a third percent-escapes a path segment. Both request functions take the
 * full address from the caller and send the same token, Accept and User-Agent headers. Transport
 * failures, statuses of 400 and above and unparseable answers all come back as wrapped errors, not
 * exceptions.
 */
#include "server/gist.h"

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

namespace quorlant::server {

namespace {

using namespace std::chrono_literals;

// A 2000-byte error answer keeps only its first 512 bytes in the error message.
constexpr size_t kErrorBodyLimit = 512;

}  // namespace

util::Result<gistResponse> createGistWithURL(const util::Context& ctx, const std::string& url,
                                             const std::string& token, const std::string& filename,
                                             const std::string& description,
                                             const std::string& content) {
  // ordered_json keeps the keys in the order written here when dumped.
  nlohmann::ordered_json payload = {
      {"description", description},
      {"public", true},
      {"files", {{filename, {{"content", content}}}}},
  };
  std::string body;
  try {
    // Transcripts can hold bytes that are not UTF-8; they must not stop
    // the publishing.
    body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return util::Error::Wrap("marshaling gist payload", util::Error::New(e.what()));
  }
  platform::HttpRequest req{
      .method = "POST", .url = url, .headers = {}, .body = std::move(body), .timeout = 30s};
  req.headers = {{"Authorization", "token " + token},
                 {"Accept", "application/vnd.github.v3+json"},
                 {"Content-Type", "application/json"},
                 {"User-Agent", "quorlant"}};
  auto res = platform::HttpDo(ctx, req);
  if (!res.ok()) return util::Error::Wrap("github request failed", res.error());
  // Checked before any parsing, so an error answer is reported as text with its status whether or
  // not it is JSON.
  if (res->status >= 400) {
    return util::Error::Format("github API error: %d: %s", res->status,
                               res->body.substr(0, kErrorBodyLimit).c_str());
  }
  // With exceptions off, parse returns a discarded value on bad input; an array or a scalar is
  // rejected as well.
  nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return util::Error::Wrap("parsing github response", util::Error::New("invalid JSON"));
  }
  gistResponse g;
  try {
    // A missing or null field leaves its member empty; a field of another type throws and is
    // caught below.
    if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) g.ID = it->get<std::string>();
    if (auto it = doc.find("html_url"); it != doc.end() && !it->is_null()) {
      g.HTMLURL = it->get<std::string>();
    }
    if (auto o = doc.find("owner"); o != doc.end() && o->is_object()) {
      if (auto it = o->find("login"); it != o->end() && !it->is_null()) {
        g.OwnerLogin = it->get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return util::Error::Wrap("parsing github response", util::Error::New(e.what()));
  }
  return g;
}

util::Result<std::string> validateGithubTokenWithURL(const util::Context& ctx,
                                                     const std::string& url,
                                                     const std::string& token) {
  platform::HttpRequest req{.method = "GET", .url = url, .headers = {}, .body = "", .timeout = 10s};
  req.headers = {{"Authorization", "token " + token},
                 {"Accept", "application/vnd.github.v3+json"},
                 {"User-Agent", "quorlant"}};
  auto res = platform::HttpDo(ctx, req);
  if (!res.ok()) return util::Error::Wrap("validating token", res.error());
  // A 401 gets its own message because it means the token itself was refused.
  if (res->status == 401) return util::Error::New("invalid GitHub token");
  if (res->status >= 400) return util::Error::Format("GitHub API error: %d", res->status);
  nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return util::Error::Wrap("parsing user response", util::Error::New("invalid JSON"));
  }
  auto it = doc.find("login");
  // An answer without a login is accepted as an empty login rather than an error.
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return util::Error::Wrap("parsing user response", util::Error::New("login is not a string"));
  }
  return it->get<std::string>();
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one %XX per byte: "é" gives
// "%C3%A9".
std::string escapePathSegment(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space gives "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quorlant::server
