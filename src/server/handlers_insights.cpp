// The insight endpoints: list, read and delete stored insights, and generate
// a new one by running an agent's command-line tool while its output lines
// stream to the browser.
//
// A generation never lets the browser hold the agent up: the tool's lines go
// into a bounded queue (dropped and counted when it is full) that one sender
// thread relays as "log" events. When the tool has finished the sender gets
// a short time to drain the queue before it is stopped. Whatever happens to
// the stream, a run that produced an insight is stored.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "insight/prompt.h"
#include "insight/skills.h"
#include "server/insight_body.h"
#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"
#include "store/json.h"
#include "store/store.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::server {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

bool decodeTextFields(const Request& r, std::initializer_list<const char*> keys, TextFields* out) {
  auto body = r.ReadBody();
  if (!body.ok()) return false;
  nlohmann::json v;
  std::istringstream in(*body);
  try {
    in >> v;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!v.is_object() && !v.is_null()) return false;
  for (const char* key : keys) {
    std::string& field = (*out)[key];
    if (!v.is_object()) continue;
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
  }
  return true;
}

void writeReadError(ResponseWriter& w, const util::Error& err) {
  if (err.Is(util::ErrCanceled) || err.Is(util::ErrDeadlineExceeded)) {
    return writeStoreError(w, err, "insights");
  }
  writeError(w, 500, err.message());
}

namespace {

constexpr auto kGenerateLimit = 600s;
constexpr size_t kLogQueueCapacity = 256;
constexpr auto kDrainWait = 2s;
constexpr auto kStopWait = 500ms;

std::string invalidType(const std::string& type) {
  return "invalid type: no prompt template found for " + type;
}

std::optional<int64_t> insightID(ResponseWriter& w, const Request& r) {
  return int64PathValue(w, r, "id", "invalid id");
}

// The tool's own output stays out of the browser: the message is cut before
// the markers after which the runner puts it.
std::string clientMessage(const util::Error& err) {
  std::string text = err.message();
  for (const char* marker : {"\nstderr:", "\nraw:"}) {
    const size_t at = text.find(marker);
    if (at != std::string::npos && at > 0) text.resize(at);
  }
  return text;
}

ordered_json logJSON(const insight::LogEvent& ev) {
  ordered_json j = ordered_json::object();
  j["stream"] = ev.Stream;
  j["line"] = ev.Line;
  return j;
}

ordered_json messageJSON(const std::string& message) {
  ordered_json j = ordered_json::object();
  j["message"] = message;
  return j;
}

// The hand-over between the tool runner (two threads calling Push) and the
// sender thread that writes "log" events.
class LogRelay {
 public:
  explicit LogRelay(std::function<bool(const ordered_json&)> sendLog)
      : sendLog_(std::move(sendLog)), sender_([this] { run(); }) {}
  ~LogRelay() { sender_.join(); }

  // Never waits: a line that finds the queue full is dropped and counted.
  void Push(const insight::LogEvent& ev) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kLogQueueCapacity) {
      dropped_++;
      return;
    }
    queue_.push_back(ev);
    cv_.notify_all();
  }

  // No more lines; the sender ends once the queue is empty.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  enum class Stop { kDrained, kAfterTimeout, kNotStopped };
  // The stop ladder: a drain of up to 2 s, then the stop signal, then a
  // forced write deadline on the stream.
  Stop StopSender(const std::function<void()>& forceDeadline) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kDrainWait, [&] { return finished_; })) return Stop::kDrained;
    util::Logf("insight log stream drain timed out after %s", "2s");
    const size_t left = queue_.size();
    stop_ = true;
    cv_.notify_all();
    const bool stopped = cv_.wait_for(lock, kStopWait, [&] { return finished_; });
    dropped_ += int(left);
    if (stopped) return Stop::kAfterTimeout;
    util::Logf("insight log sender stop timed out after %s", "500ms");
    lock.unlock();
    forceDeadline();
    lock.lock();
    if (cv_.wait_for(lock, kStopWait, [&] { return finished_; })) return Stop::kAfterTimeout;
    util::Log("insight log sender did not stop after forced deadline");
    return Stop::kNotStopped;
  }

  int Dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || closed_ || !queue_.empty(); });
      if (stop_ || queue_.empty()) break;  // stopped, or closed and drained
      insight::LogEvent ev = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool sent = sendLog_(logJSON(ev));
      lock.lock();
      if (!sent) {
        // What is still queued is never sent and not counted as dropped.
        stop_ = true;
        break;
      }
    }
    finished_ = true;
    cv_.notify_all();
  }

  std::function<bool(const ordered_json&)> sendLog_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<insight::LogEvent> queue_;
  bool closed_ = false;
  bool stop_ = false;
  bool finished_ = false;
  int dropped_ = 0;
  std::thread sender_;  // last: starts once the rest is built
};

}  // namespace

void Server::handleListInsights(ResponseWriter& w, Request& r) {
  const std::string type = r.QueryValue("type");
  if (!type.empty() && !validInsightType(type)) return writeError(w, 400, invalidType(type));
  store::InsightFilter filter;
  filter.Type = type;
  filter.Project = r.QueryValue("project");
  auto list = db->ListInsights(r.ctx, filter);
  if (!list.ok()) return writeReadError(w, list.error());
  ordered_json out = ordered_json::object();
  out["insights"] = ordered_json::array();
  for (const store::Insight& in : *list) out["insights"].push_back(in);
  writeJSON(w, 200, out);
}

void Server::handleGetInsight(ResponseWriter& w, Request& r) {
  auto id = insightID(w, r);
  if (!id) return;
  auto found = db->GetInsight(r.ctx, *id);
  if (!found.ok()) return writeReadError(w, found.error());
  if (!*found) return writeError(w, 404, "insight not found");
  writeJSON(w, 200, ordered_json(**found));
}

void Server::handleDeleteInsight(ResponseWriter& w, Request& r) {
  auto id = insightID(w, r);
  if (!id) return;
  auto found = db->GetInsight(r.ctx, *id);
  if (!found.ok()) return writeReadError(w, found.error());
  if (!*found) return writeError(w, 404, "insight not found");
  if (util::Error err = db->DeleteInsight(*id)) {
    if (err.Is(store::ErrReadOnly)) return writeStoreError(w, err, "delete insight");
    return writeError(w, 500, err.message());
  }
  w.WriteHeader(204);
}

void Server::handleGenerateInsight(ResponseWriter& w, Request& r) {
  if (db->ReadOnly()) {
    return writeError(w, 501, "insight generation is not available in read-only mode");
  }
  TextFields req;
  if (!decodeTextFields(r, {"type", "date_from", "date_to", "project", "prompt", "agent"}, &req)) {
    return writeError(w, 400, "invalid JSON body");
  }
  if (!validInsightType(req["type"])) return writeError(w, 400, invalidType(req["type"]));
  if (!isValidDate(req["date_from"]))
    return writeError(w, 400, "invalid date_from: use YYYY-MM-DD");
  if (!isValidDate(req["date_to"])) return writeError(w, 400, "invalid date_to: use YYYY-MM-DD");
  if (req["date_to"] < req["date_from"]) return writeError(w, 400, "date_to must be >= date_from");
  std::string agent = req["agent"].empty() ? "claude" : req["agent"];
  if (!insight::SupportedAgent(agent)) {
    return writeError(w, 400, "invalid agent: must be claude, codex, or gemini");
  }
  auto stream = NewSSEStream(w);
  if (!stream.ok()) return writeError(w, 500, "streaming not supported");

  // The handler's own events and the sender's "log" events are one sequence
  // on the wire.
  std::mutex sendMu;
  auto send = [&](std::string_view event, const ordered_json& data) {
    std::lock_guard lock(sendMu);
    return stream->SendJSON(event, data);
  };
  ordered_json status = ordered_json::object();
  status["phase"] = "generating";
  if (!send("status", status)) return;

  std::string instruction;
  if (auto skill = insight::GetSkill(dataDir, skillDefs(), req["type"]); skill.ok()) {
    instruction = skill->Instruction;
  }
  auto prompt = insight::BuildPrompt(r.ctx, *db, req["date_from"], req["date_to"], req["project"],
                                     req["prompt"], instruction);
  if (!prompt.ok()) {
    util::Logf("insight prompt error: %s", prompt.error().message().c_str());
    send("error", messageJSON("failed to build prompt"));
    return;
  }

  // A client that goes away also ends the agent.
  const util::Context genCtx = util::Context::WithTimeout(r.ctx, kGenerateLimit);
  util::Result<insight::Result> run = util::Error::New("not run");
  LogRelay::Stop stopped;
  int dropped = 0;
  {
    LogRelay relay([&](const ordered_json& line) { return send("log", line); });
    run = generateStreamFunc(genCtx, agent, *prompt,
                             [&relay](const insight::LogEvent& ev) { relay.Push(ev); });
    relay.Close();
    stopped = relay.StopSender([&] { stream->ForceWriteDeadlineNow(); });
    if (stopped == LogRelay::Stop::kNotStopped) {
      stream->ForceWriteDeadlineNow();
      util::Log("insight log stream sender did not stop; aborting terminal SSE events");
    }
    dropped = relay.Dropped();
    // Leaving this block waits for the sender: it uses this handler's stream.
  }
  genCtx.Cancel();
  const bool timedOut = stopped != LogRelay::Stop::kDrained;
  const bool streamOpen = stopped != LogRelay::Stop::kNotStopped;

  if (streamOpen && dropped > 0) {
    insight::LogEvent note{"stderr",
                           util::Sprintf("dropped %d log line(s) %s", dropped,
                                         timedOut ? "due to slow client and log stream timeout"
                                                  : "due to slow client")};
    send("log", logJSON(note));
  }
  if (timedOut) util::Log("insight log stream did not fully drain before completion");
  if (!run.ok()) {
    util::Logf("insight generate error: %s", run.error().message().c_str());
    if (streamOpen) send("error", messageJSON(clientMessage(run.error())));
    return;
  }
  if (util::TrimSpace(run->Content).empty()) {
    if (streamOpen) send("error", messageJSON("agent returned empty content"));
    return;
  }
  // A slow browser costs at most log lines: the insight itself is kept.
  store::Insight in;
  in.Type = req["type"];
  in.DateFrom = req["date_from"];
  in.DateTo = req["date_to"];
  if (!req["project"].empty()) in.Project = req["project"];
  in.Agent = run->Agent;
  in.Content = run->Content;
  if (!run->Model.empty()) in.Model = run->Model;
  if (!req["prompt"].empty()) in.Prompt = req["prompt"];
  auto id = db->InsertInsight(in);
  if (!id.ok()) {
    util::Logf("insight insert error: %s", id.error().message().c_str());
    if (streamOpen) send("error", messageJSON("failed to save insight"));
    return;
  }
  if (!streamOpen) return;
  auto saved = db->GetInsight(r.ctx, *id);
  if (!saved.ok() || !*saved) {
    util::Logf("insight get error: id=%lld err=%s", static_cast<long long>(*id),
               saved.ok() ? "not found" : saved.error().message().c_str());
    send("error", messageJSON("failed to retrieve saved insight"));
    return;
  }
  send("done", ordered_json(**saved));
}

Option WithQuorlant(config::QuorlantConfig q) {
  return [q = std::move(q)](Server& s) { s.quorlant = q; };
}

Option WithQuorlantLoadError(util::Error err) {
  return [err](Server& s) { s.quorlantLoadErr = err; };
}

Option WithGenerateStreamFunc(insight::GenerateStreamFunc fn) {
  return [fn = std::move(fn)](Server& s) { s.generateStreamFunc = fn; };
}

}  // namespace quorlant::server
