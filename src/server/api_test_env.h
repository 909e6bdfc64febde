// Helpers of the API endpoint tests (included only by *_test.cpp files): a
// Server with a real archive on a loopback port, an HTTP client that
// passes the Origin check, seeding through the Store's writes, and a store
// that refuses every write as the read-only PostgreSQL store does.
#pragma once

// Tests build records naming only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.h"
#include "store/read_only_store.h"
#include "store/store.h"
#include "server/server.h"
#include "sync/engine.h"
#include "sync/test_env.h"

namespace quorlant::server::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// A Server over `store` and `engine` (either may be null) on 127.0.0.1 and
// an ephemeral port; `configure` may change the configuration first.
class ApiServer {
 public:
  // Port 0 lets the operating system choose a free port, and configure runs after the defaults so
  // a test can override host or port too. Listen happens before the serving thread starts, so
  // port() already reports the bound port when the constructor returns. A Listen error is thrown
  // because a constructor has no result to return.
  ApiServer(store::Store* store, sync::Engine* engine, std::vector<Option> opts = {},
            const std::function<void(config::Config&)>& configure = nullptr) {
    config::Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = 0;
    if (configure) configure(cfg);
    srv_ = Server::New(cfg, store, engine, std::move(opts));
    util::Error err = srv_->Listen();
    if (err) throw std::runtime_error(err.message());
    // The thread reaches srv_ through this; the destructor joins it before srv_ is released.
    serve_ = std::thread([this] { srv_->Serve(); });
  }
  // Shutdown is asked first, with a five-second deadline, and only then is the serving thread
  // joined.
  ~ApiServer() {
    srv_->Shutdown(util::Context::WithTimeout(util::Context(), 5s));
    serve_.join();
  }
  Server& srv() { return *srv_; }
  int port() const { return srv_->Port(); }
  // The exact scheme, host and port the server listens on. Call sends this as Origin so mutating
  // requests carry the server's own origin.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  std::unique_ptr<Server> srv_;
  std::thread serve_;
};

struct Reply {
  int status = 0;
  std::string body;
  json value;  // the body as JSON (discarded when it is none)
  // Returns the error field of a JSON object body, or the empty string for any other body,
  // including a discarded one.
  std::string error() const { return value.is_object() ? value.value("error", "") : ""; }
};

// One request; mutating methods carry the server's own Origin, as the web
// UI's do. `headers` are added (an access token, say).
inline Reply Call(ApiServer& s, const std::string& method, const std::string& path,
                  const std::string& body = "", const httplib::Headers& headers = {}) {
  // Each call opens its own client on the server's port; the 60-second read timeout bounds a
  // request that never answers.
  httplib::Client cli("127.0.0.1", s.port());
  cli.set_read_timeout(60, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  // Every method other than GET, including HEAD and OPTIONS, gets the server's Origin.
  if (method != "GET") req.headers.emplace("Origin", s.origin());
  // Content-Type is set only with a body, so an empty body is sent with no content type.
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace("Content-Type", "application/json");
  }
  auto res = cli.send(req);
  Reply r;
  // ADD_FAILURE records a non-fatal failure. The returned Reply, with status 0 and an empty body,
  // lets the test go on to its own checks.
  if (!res) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }
  r.status = res->status;
  r.body = res->body;
  // Parsing without a callback and with exceptions off gives a discarded value for a body that is
  // not JSON, such as an empty one, instead of throwing.
  r.value = json::parse(r.body, nullptr, false);
  return r;
}
inline Reply Get(ApiServer& s, const std::string& path) { return Call(s, "GET", path); }

// The events of a finished event stream, in order: (name, data).
inline std::vector<std::pair<std::string, std::string>> SSEEvents(const std::string& body) {
  // Only frames made of exactly one event line, one data line and a blank line match; a frame with
  // other fields or several data lines is skipped without notice. For example, event: done, then
  // data: {}, then a blank line yields the pair (done, {}).
  std::vector<std::pair<std::string, std::string>> out;
  std::regex frame("event: ([^\n]*)\ndata: ([^\n]*)\n\n");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), frame);
       it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

// writeJSON's body for v worked out the plain way, independently of the
// server's writer: the whole dump, then "<", ">", "&", U+2028 and U+2029
// escaped, and a line break.
inline std::string ReferenceJSON(const nlohmann::ordered_json& v) {
  // The dump is compact and without ASCII escaping, so non-ASCII text stays as UTF-8, and invalid
  // UTF-8 is replaced by U+FFFD instead of throwing, which the fixture's bad bytes need.
  const std::string text = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // The view from the current byte lets the three-byte checks below compare a prefix; substr
    // stops at the end of the text.
    const std::string_view rest(text.data() + i, text.size() - i);
    if (rest[0] == '<') {
      out += "\\u003c";
    } else if (rest[0] == '>') {
      out += "\\u003e";
    } else if (rest[0] == '&') {
      out += "\\u0026";
    } else if (rest.substr(0, 3) == "\xE2\x80\xA8" || rest.substr(0, 3) == "\xE2\x80\xA9") {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += rest[0];
    }
  }
  // The trailing line break is part of the expected body.
  return out + "\n";
}

// A transcript that exercises the JSON of a page: tool calls with result
// events, unicode and the characters escaped for HTML, empty fields, bytes
// that are not UTF-8, a usage object and usage text that is not JSON.
// `large` more messages carry 30 KiB tool results (with escapes spread
// through them, so that escapes fall on every boundary of the writer's
// pieces).
inline std::vector<store::Message> TranscriptFixture(const std::string& id, int large) {
  // Only the first two messages have IDs. The empty system message and the odd one set only
  // session, ordinal and a few fields, leaving every other field at its default.
  std::vector<store::Message> msgs;
  store::Message user;
  user.ID = 1;
  user.SessionID = id;
  user.Role = "user";
  // The user text mixes two-, three- and four-byte characters with the characters escaped for
  // HTML, an already-escaped entity and both line separators.
  user.Content = "h\u00e9llo \U0001F30D \u2014 <b>&amp;</b> \u2028\u2029 end";
  user.Timestamp = "2024-05-01T09:00:00Z";
  msgs.push_back(user);

  store::Message assistant;
  assistant.ID = 2;
  assistant.SessionID = id;
  assistant.Ordinal = 1;
  assistant.Role = "assistant";
  assistant.Content = "running";
  assistant.HasToolUse = true;
  assistant.HasThinking = true;
  assistant.Model = "model-x";
  assistant.TokenUsage = R"({"input_tokens":5,"output_tokens":7})";
  assistant.OutputTokens = 7;
  assistant.HasOutputTokens = true;
  // The first tool call has a result and two result events; the second event has empty content and
  // the only timestamp. The Read call that follows carries just a name and a category.
  store::ToolCall bash{.ToolName = "Bash", .Category = "Bash", .ToolUseID = "tu-1",
                       .InputJSON = R"({"command":"ls <dir>"})", .ResultContentLength = 9,
                       .ResultContent = "a.txt\nb&c"};
  bash.ResultEvents = {
      store::ToolResultEvent{.Source = "agent", .Status = "running", .Content = "partial",
                             .ContentLength = 7, .EventIndex = 0},
      store::ToolResultEvent{.ToolUseID = "tu-1", .AgentID = "ag", .Source = "agent",
                             .Status = "done", .Content = "", .Timestamp = "2024-05-01T09:00:01Z",
                             .EventIndex = 1},
  };
  assistant.ToolCalls = {bash, store::ToolCall{.ToolName = "Read", .Category = "Read"}};
  msgs.push_back(assistant);

  store::Message empty;
  empty.SessionID = id;
  empty.Ordinal = 2;
  empty.IsSystem = true;
  msgs.push_back(empty);

  store::Message odd;
  odd.SessionID = id;
  odd.Ordinal = 3;
  odd.Role = "assistant";
  // The content holds two bytes that never occur in UTF-8 and a three-byte sequence cut after two
  // bytes. Together with TokenUsage that is not JSON, this message checks how invalid text and
  // invalid usage come out.
  odd.Content = std::string("bad \xff\xfe bytes and \xE2\x80 a cut sequence");
  odd.TokenUsage = "not json";
  msgs.push_back(odd);

  for (int i = 0; i < large; i++) {
    store::Message m;
    m.SessionID = id;
    // Ordinals continue after the four fixed messages.
    m.Ordinal = 4 + i;
    m.Role = "user";
    // Each appended line carries <, >, & and a U+2028, so escapes recur every few dozen bytes. The
    // loop stops at the first size of at least 30720 bytes, so the result runs slightly past 30
    // KiB, and ResultContentLength records the exact byte count.
    std::string result;
    while (result.size() < 30 * 1024) result += "line <" + std::to_string(result.size()) + "> \u2028&\n";
    m.ToolCalls = {store::ToolCall{.ToolName = "Bash", .Category = "Bash",
                                   .ResultContentLength = static_cast<int>(result.size()),
                                   .ResultContent = result}};
    msgs.push_back(std::move(m));
  }
  return msgs;
}

// A session record with the fields the list filters look at.
inline store::Session MakeSession(const std::string& id, const std::string& ended,
                               int messages = 4, int users = 2) {
  // StartedAt and EndedAt are both set to ended, so each session spans no time. Project, machine
  // and agent are fixed, so filters on them match every seeded session. The counts are stored as
  // given, not derived from any messages.
  store::Session s;
  s.ID = id;
  s.Project = "proj";
  s.Machine = "box";
  s.Agent = "claude";
  s.FirstMessage = "first message of " + id;
  s.StartedAt = ended;
  s.EndedAt = ended;
  s.MessageCount = messages;
  s.UserMessageCount = users;
  return s;
}

inline std::vector<store::Message> MakeMessages(const std::string& id, int n,
                                             const std::string& word = "text") {
  std::vector<store::Message> out;
  // Roles alternate, with user at even ordinals, so MakeMessages(id, 3, "x") gives user "x message
  // 0", assistant "x message 1" and user "x message 2". All share one timestamp, and each
  // ContentLength equals the byte length of its content.
  for (int i = 0; i < n; i++) {
    store::Message m;
    m.SessionID = id;
    m.Ordinal = i;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = word + " message " + std::to_string(i);
    m.ContentLength = static_cast<int>(m.Content.size());
    m.Timestamp = "2024-05-01T09:00:00Z";
    out.push_back(m);
  }
  return out;
}

// Stores the session and replaces its messages through the Store.
inline void Seed(store::Store& st, const store::Session& s, const std::vector<store::Message>& msgs) {
  // The session is stored before its messages are replaced. An ASSERT inside this void helper
  // returns only from Seed, so the calling test keeps running unless it checks for a fatal failure
  // itself.
  util::Error err = st.UpsertSession(s);
  ASSERT_TRUE(err.ok()) << err.message();
  err = st.ReplaceSessionMessages(s.ID, msgs);
  ASSERT_TRUE(err.ok()) << err.message();
}

// Reads through to another store and refuses every write with ErrReadOnly.
class ReadOnlyStore : public store::ReadOnlyStore {
 public:
  // Holds a reference and owns nothing, so the inner store must outlive the wrapper.
  explicit ReadOnlyStore(store::Store& inner) : in_(inner) {}

  // Cursor encoding, cursor decoding and the cursor secret all go to the inner store, so a cursor
  // made through either store decodes through the other.
  util::Result<store::SessionCursor> DecodeCursor(std::string_view c) override { return in_.DecodeCursor(c); }
  std::string EncodeCursor(const std::string& e, const std::string& id, int total) override {
    return in_.EncodeCursor(e, id, total);
  }
  void SetCursorSecret(std::string_view s) override { in_.SetCursorSecret(s); }
  // Every read passes its arguments unchanged to the inner store and returns that store's result.
  util::Result<store::SessionPage> ListSessions(const util::Context& c, const store::SessionFilter& f) override {
    return in_.ListSessions(c, f);
  }
  util::Result<std::optional<store::Session>> GetSession(const util::Context& c, const std::string& id) override {
    return in_.GetSession(c, id);
  }
  util::Result<std::optional<store::Session>> GetSessionFull(const util::Context& c,
                                                          const std::string& id) override {
    return in_.GetSessionFull(c, id);
  }
  util::Result<std::vector<store::Session>> GetChildSessions(const util::Context& c,
                                                          const std::string& id) override {
    return in_.GetChildSessions(c, id);
  }
  std::optional<store::SessionVersion> GetSessionVersion(const std::string& id) override {
    return in_.GetSessionVersion(id);
  }
  util::Result<std::vector<store::Session>> ListTrashedSessions(const util::Context& c) override {
    return in_.ListTrashedSessions(c);
  }
  util::Result<store::SessionActivityResponse> GetSessionActivity(const util::Context& c,
                                                               const std::string& id) override {
    return in_.GetSessionActivity(c, id);
  }
  util::Result<std::vector<store::Message>> GetMessages(const util::Context& c, const std::string& id,
                                                     int from, int limit, bool asc) override {
    return in_.GetMessages(c, id, from, limit, asc);
  }
  util::Result<std::vector<store::Message>> GetAllMessages(const util::Context& c,
                                                        const std::string& id) override {
    return in_.GetAllMessages(c, id);
  }
  util::Result<std::vector<store::ProjectInfo>> GetProjects(const util::Context& c, bool a, bool b) override {
    return in_.GetProjects(c, a, b);
  }
  util::Result<std::vector<store::AgentInfo>> GetAgents(const util::Context& c, bool a, bool b) override {
    return in_.GetAgents(c, a, b);
  }
  util::Result<std::vector<std::string>> GetMachines(const util::Context& c, bool a, bool b) override {
    return in_.GetMachines(c, a, b);
  }
  util::Result<std::vector<store::ProjectFilePath>> GetProjectFilePaths(const util::Context& c) override {
    return in_.GetProjectFilePaths(c);
  }
  util::Result<store::Stats> GetStats(const util::Context& c, bool a, bool b) override {
    return in_.GetStats(c, a, b);
  }
  bool HasFTS() override { return in_.HasFTS(); }
  util::Result<store::SearchPage> Search(const util::Context& c, const store::SearchFilter& f) override {
    return in_.Search(c, f);
  }
  util::Result<std::vector<int>> SearchSession(const util::Context& c, const std::string& id,
                                               const std::string& q) override {
    return in_.SearchSession(c, id, q);
  }
  util::Result<store::ActivityResponse> GetAnalyticsActivity(const util::Context& c,
                                                           const store::AnalyticsFilter& f,
                                                           const std::string& g) override {
    return in_.GetAnalyticsActivity(c, f, g);
  }
  util::Result<store::HeatmapResponse> GetAnalyticsHeatmap(const util::Context& c,
                                                        const store::AnalyticsFilter& f,
                                                        const std::string& m) override {
    return in_.GetAnalyticsHeatmap(c, f, m);
  }
  util::Result<store::HourOfWeekResponse> GetAnalyticsHourOfWeek(const util::Context& c,
                                                              const store::AnalyticsFilter& f) override {
    return in_.GetAnalyticsHourOfWeek(c, f);
  }
  util::Result<store::ProjectsAnalyticsResponse> GetAnalyticsProjects(
      const util::Context& c, const store::AnalyticsFilter& f) override {
    return in_.GetAnalyticsProjects(c, f);
  }
  util::Result<store::SessionShapeResponse> GetAnalyticsSessionShape(
      const util::Context& c, const store::AnalyticsFilter& f) override {
    return in_.GetAnalyticsSessionShape(c, f);
  }
  util::Result<store::AnalyticsSummary> GetAnalyticsSummary(const util::Context& c,
                                                         const store::AnalyticsFilter& f) override {
    return in_.GetAnalyticsSummary(c, f);
  }
  util::Result<store::ToolsAnalyticsResponse> GetAnalyticsTools(const util::Context& c,
                                                             const store::AnalyticsFilter& f) override {
    return in_.GetAnalyticsTools(c, f);
  }
  util::Result<store::TopSessionsResponse> GetAnalyticsTopSessions(const util::Context& c,
                                                                const store::AnalyticsFilter& f,
                                                                const std::string& m) override {
    return in_.GetAnalyticsTopSessions(c, f, m);
  }
  util::Result<store::VelocityResponse> GetAnalyticsVelocity(const util::Context& c,
                                                          const store::AnalyticsFilter& f) override {
    return in_.GetAnalyticsVelocity(c, f);
  }
  util::Result<std::vector<store::PinnedMessage>> ListPinnedMessages(const util::Context& c,
                                                                  const std::string& id) override {
    return in_.ListPinnedMessages(c, id);
  }
  util::Result<std::vector<std::string>> ListStarredSessionIDs(const util::Context& c) override {
    return in_.ListStarredSessionIDs(c);
  }
  util::Result<std::optional<store::Insight>> GetInsight(const util::Context& c, int64_t id) override {
    return in_.GetInsight(c, id);
  }
  util::Result<std::vector<store::Insight>> ListInsights(const util::Context& c,
                                                      const store::InsightFilter& f) override {
    return in_.ListInsights(c, f);
  }
 private:
  store::Store& in_;
};

}  // namespace quorlant::server::testing
