// Taking a session out of the archive and onto the desktop: the export
// page, gist publishing and the GitHub token, resume in a terminal and its
// setting, and opening the session's folder in a program found on the
// machine.
//
// Launching runs programs on the server's machine, so it is refused (403)
// to a client that reached the server with the access token from elsewhere
// (or through a proxy, where every client looks local); building the
// resume command stays open to it.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "platform/launch.h"
#include "platform/terminals.h"
#include "server/export_html.h"
#include "server/gist.h"
#include "server/openers.h"
#include "server/pipeline.h"
#include "server/respond.h"
#include "server/resume.h"
#include "server/server.h"
#include "store/store.h"
#include "util/log.h"

namespace quorlant::server {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One message for the three endpoints that refuse remote launches.
constexpr const char* kRemoteLaunchRefused = "launching programs is only allowed from this machine";

// kEmpty is kept apart from kInvalid so that resume can treat a missing body as "all defaults".
// Other handlers reject both.
enum class Body { kValue, kEmpty, kInvalid };

// The body as one JSON value; white space only is kEmpty.
Body readJSONBody(const Request& r, json* out) {
  // The body is read with a limit of 1u << 20 = 1048576 bytes. Any failure of the read is reported
  // as kInvalid.
  auto body = r.ReadBody(1u << 20);
  if (!body.ok()) return Body::kInvalid;
  // An empty body, or one holding only spaces, tabs, CR or LF, counts as kEmpty before any parse
  // is tried.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return Body::kEmpty;
  *out = json::parse(*body, nullptr, false);
  return out->is_discarded() ? Body::kInvalid : Body::kValue;
}

// A field of a request object: absent or null leaves `out` as it is; a
// value of another kind fails.
template <typename T>
bool field(const json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A bool needs a JSON boolean. Every other T used here must be a string, so {"token":5} or
  // {"command_only":"yes"} fails rather than being converted.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  *out = it->get<T>();
  return true;
}

// A name in double quotes, with quotes, backslashes and control
// characters escaped, so that an odd id cannot garble the message.
std::string goQuoted(const std::string& s) {
  // Example: a"b becomes "a\"b" and a newline becomes \x0a, so the opener and agent names in 400
  // messages stay on one line.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Example: " ghp_good " gives "ghp_good" and "  \t " gives "", which the token endpoint then
// refuses as missing.
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // find_last_not_of cannot return npos here, because b already found a non-space character.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string joinURL(std::string base, const std::string& path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// The first `n` characters (code points) of valid UTF-8 text, and whether
// it was longer.
bool cutChars(const std::string& s, size_t n, std::string* out) {
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a multi-byte character
  // counts once. The cut falls at the start of character n+1. With 101 'a' and n = 100 it keeps
  // 100 and returns true; with exactly 100 it keeps all and returns false.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) {
      *out = s.substr(0, i);
      return true;
    }
    chars++;
  }
  *out = s;
  return false;
}

// "launched" and "command" are always present. Terminal, cwd and error are left out when empty, so
// clipboard mode, which passes "" for cwd, answers only those two keys.
ordered_json resumeAnswer(bool launched, const std::string& terminal, const std::string& command,
                          const std::string& cwd, const std::string& error) {
  ordered_json j;
  j["launched"] = launched;
  if (!terminal.empty()) j["terminal"] = terminal;
  j["command"] = command;
  if (!cwd.empty()) j["cwd"] = cwd;
  if (!error.empty()) j["error"] = error;
  return j;
}

// Optional keys are left out when empty; the test expects {"mode":"auto"} alone by default.
ordered_json terminalJSON(const config::TerminalConfig& t) {
  ordered_json j;
  j["mode"] = t.Mode;
  if (!t.CustomBin.empty()) j["custom_bin"] = t.CustomBin;
  if (!t.CustomArgs.empty()) j["custom_args"] = t.CustomArgs;
  return j;
}

// The pointer points into `openers`, so callers keep that vector in a local that outlives every
// use of the result.
const Opener* findOpener(const std::vector<Opener>& openers, const std::string& id) {
  for (const Opener& o : openers) {
    if (o.ID == id) return &o;
  }
  return nullptr;
}

// A failed read of the export: the store's own text with 500, unless the
// request itself ended (then nothing, or 504 for its deadline).
void answerReadError(ResponseWriter& w, const Request& r, const util::Error& err) {
  // When the request's context has ended, writeStoreError decides the answer. Otherwise it is a
  // plain 500 carrying the store's message.
  if (r.ctx.Done()) return writeStoreError(w, err, "export");
  writeError(w, 500, err.message());
}

// The session with all its messages, or false after answering.
bool getSessionWithMessages(store::Store* db, ResponseWriter& w, Request& r, store::Session* s,
                            std::vector<store::Message>* msgs) {
  const std::string id = r.PathValue("id");
  auto found = db->GetSession(r.ctx, id);
  if (!found.ok()) {
    answerReadError(w, r, found.error());
    return false;
  }
  if (!found->has_value()) {
    writeError(w, 404, "session not found");
    return false;
  }
  auto all = db->GetAllMessages(r.ctx, id);
  if (!all.ok()) {
    answerReadError(w, r, all.error());
    return false;
  }
  *s = std::move(**found);
  *msgs = std::move(*all);
  return true;
}

// The live session for the launch endpoints, or nullopt after answering.
std::optional<store::Session> lookupLiveSession(store::Store* db, ResponseWriter& w, Request& r,
                                                const char* what) {
  auto found = db->GetSessionFull(r.ctx, r.PathValue("id"));
  if (!found.ok()) {
    writeStoreError(w, found.error(), what);
    return std::nullopt;
  }
  // A soft-deleted session (DeletedAt set) is answered exactly like a missing one.
  if (!found->has_value() || (*found)->DeletedAt.has_value()) {
    writeError(w, 404, "session not found");
    return std::nullopt;
  }
  return std::move(**found);
}

}  // namespace

// ---- export and publishing ----

void Server::handleExportSession(ResponseWriter& w, Request& r) {
  store::Session s;
  std::vector<store::Message> msgs;
  if (!getSessionWithMessages(db, w, r, &s, &msgs)) return;
  const std::string page = generateExportHTML(s, msgs);
  // The download name is sanitized. Per the tests, project "my proj/sub" with no start time
  // becomes "my_proj_sub-unknown.html".
  const std::string filename =
      sanitizeFilename(s.Project) + "-" + formatDateShort(s.StartedAt) + ".html";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  w.WriteHeader(200);
  w.Write(page);
}

void Server::handlePublishSession(ResponseWriter& w, Request& r) {
  // The token is checked first, so without one the answer is 401 even for an unknown session id.
  const std::string token = githubToken();
  if (token.empty()) return writeError(w, 401, "GitHub token not configured");
  store::Session s;
  std::vector<store::Message> msgs;
  if (!getSessionWithMessages(db, w, r, &s, &msgs)) return;

  const std::string page = generateExportHTML(s, msgs);
  // Unlike the download, this name is not sanitized. The gist keeps "my proj/sub-unknown.html" and
  // only the raw URL escapes it, as "my%20proj%2Fsub-unknown.html".
  const std::string filename = s.Project + "-" + formatDateShort(s.StartedAt) + ".html";
  std::string first;
  // "..." is added only when cutChars reports the first message was longer than 100 characters; a
  // missing first message gives an empty tail.
  if (cutChars(s.FirstMessage.value_or(""), 100, &first)) first += "...";
  const std::string description = "Agent session: " + s.Project + " - " + first;

  auto gist = createGistWithURL(r.ctx, joinURL(github.api_base, "/gists"), token, filename,
                                description, page);
  // Every failure from GitHub becomes 502 with the client's own message, for example "github API
  // error: 422: ...".
  if (!gist.ok()) return writeError(w, 502, gist.error().message());
  // A successful reply that lacks an id or an HTML URL is treated as a gateway failure too.
  if (gist->ID.empty() || gist->HTMLURL.empty()) {
    return writeError(w, 502, "GitHub API returned incomplete gist data");
  }
  const std::string raw = joinURL(github.raw_base, "/" + gist->OwnerLogin + "/" + gist->ID +
                                                       "/raw/" + escapePathSegment(filename));
  ordered_json j;
  j["gist_id"] = gist->ID;
  j["gist_url"] = gist->HTMLURL;
  // The preview link is the preview base, then "/?", then the full raw URL unescaped.
  j["view_url"] = joinURL(github.preview_base, "/?" + raw);
  j["raw_url"] = raw;
  // Said in the answer too: the page is readable by anyone with the link.
  j["public"] = true;
  writeJSON(w, 200, j);
}

void Server::handleGetGithubConfig(ResponseWriter& w, Request& r) {
  ordered_json j;
  // Only whether a token is stored is reported, never the token.
  j["configured"] = !githubToken().empty();
  writeJSON(w, 200, j);
}

void Server::handleSetGithubConfig(ResponseWriter& w, Request& r) {
  json body;
  std::string token;
  // The body must be an object, and "token" must be a string if present. An absent token stays
  // empty and is refused after trimming.
  if (readJSONBody(r, &body) != Body::kValue || !body.is_object() ||
      !field(body, "token", &token)) {
    return writeError(w, 400, "invalid request body");
  }
  token = trimSpace(token);
  if (token.empty()) return writeError(w, 400, "token required");
  // The token is checked against GitHub's /user before anything is saved. A rejected token is
  // answered with 401 and the stored token is left as it was.
  auto login = validateGithubTokenWithURL(r.ctx, joinURL(github.api_base, "/user"), token);
  if (!login.ok()) return writeError(w, 401, login.error().message());
  util::Error err;
  {
    // An exclusive lock, because the save changes the shared config that readers copy under a
    // shared lock.
    std::unique_lock lk(mu);
    err = cfg.SaveGithubToken(token);
  }
  if (err) {
    util::Logf("save github token: %s", err.message().c_str());
    return writeError(w, 500, "failed to save token");
  }
  ordered_json j;
  j["success"] = true;
  j["username"] = *login;
  writeJSON(w, 200, j);
}

// ---- resume ----

void Server::handleResumeSession(ResponseWriter& w, Request& r) {
  // Lookup, then the agent check, then the body: an agent without resume is refused even when the
  // body is broken.
  auto s = lookupLiveSession(db, w, r, "resume: session lookup failed");
  if (!s) return;
  if (!resumeCommandFormat(s->Agent)) {
    return writeError(w, 400, "agent " + goQuoted(s->Agent) + " does not support resume");
  }
  json body;
  bool skip_permissions = false, fork_session = false, command_only = false;
  std::string opener_id;
  // An empty body or JSON null keeps every option false. Any other non-object, or a field of the
  // wrong kind, is a 400.
  switch (readJSONBody(r, &body)) {
    case Body::kEmpty:
      break;
    case Body::kInvalid:
      return writeError(w, 400, "invalid JSON body");
    case Body::kValue:
      if (body.is_null()) break;
      if (!body.is_object() || !field(body, "skip_permissions", &skip_permissions) ||
          !field(body, "fork_session", &fork_session) ||
          !field(body, "command_only", &command_only) || !field(body, "opener_id", &opener_id)) {
        return writeError(w, 400, "invalid JSON body");
      }
  }

  // dir may be empty (the codex session in the tests). Then the command has no "cd" and the answer
  // leaves out cwd.
  const std::string dir = resolveSessionDir(*s);
  const std::string command =
      buildResumeCommand(s->Agent, s->ID, skip_permissions, fork_session, dir);
  // command_only answers before the read-only and remote checks, so those clients still receive
  // the command to run by hand.
  if (command_only) return writeJSON(w, 200, resumeAnswer(false, "", command, dir, ""));
  if (db->ReadOnly()) return writeError(w, 501, "session launch not available in remote mode");
  if (isRemoteAuth(r) && !mayRevealToken(r)) return writeError(w, 403, kRemoteLaunchRefused);

  // A named opener bypasses the saved terminal setting entirely.
  if (!opener_id.empty()) {
    const std::vector<Opener> openers = detectOpeners();
    const Opener* o = findOpener(openers, opener_id);
    if (o == nullptr) return writeError(w, 400, "opener " + goQuoted(opener_id) + " not found");
    // An opener that is not a terminal, such as an editor, cannot resume. That is reported in a
    // 200 answer, not as an error status.
    if (o->Kind != "terminal") {
      return writeJSON(w, 200, resumeAnswer(false, "", command, dir, "unsupported_opener"));
    }
    auto pid = platform::StartDetached(platform::TerminalLaunch(o->ID, o->Bin, dir, command));
    if (!pid.ok()) {
      util::Logf("resume: opener start failed: %s", pid.error().message().c_str());
      // Launch failures stay 200 with a short error code; the detail goes only to the log.
      return writeJSON(w, 200, resumeAnswer(false, "", command, dir, "terminal_launch_failed"));
    }
    return writeJSON(w, 200, resumeAnswer(true, o->Name, command, dir, ""));
  }

  // The setting is copied under a shared lock so the lock is not held during detection or launch.
  config::TerminalConfig term;
  {
    std::shared_lock lk(mu);
    term = cfg.Terminal;
  }
  // Clipboard mode launches nothing and passes no cwd, so the answer is only launched=false and
  // the command.
  if (term.Mode == "clipboard") return writeJSON(w, 200, resumeAnswer(false, "", command, "", ""));
  std::string display;
  // Only the automatic choice needs the desktop's terminals.
  const bool custom = term.Mode == "custom" && !term.CustomBin.empty();
  auto spec = detectTerminal(command, dir, term.Mode, term.CustomBin, term.CustomArgs,
                             custom ? std::vector<Opener>{} : detectOpeners(), &display);
  if (!spec.ok()) {
    util::Logf("resume: terminal detection failed: %s", spec.error().message().c_str());
    return writeJSON(w, 200, resumeAnswer(false, "", command, dir, "no_terminal_found"));
  }
  auto pid = platform::StartDetached(*spec);
  if (!pid.ok()) {
    util::Logf("resume: terminal start failed: %s", pid.error().message().c_str());
    return writeJSON(w, 200, resumeAnswer(false, "", command, dir, "terminal_launch_failed"));
  }
  // display is filled by detectTerminal with the chosen terminal's name, for example "Terminal".
  writeJSON(w, 200, resumeAnswer(true, display, command, dir, ""));
}

void Server::handleGetTerminalConfig(ResponseWriter& w, Request& r) {
  config::TerminalConfig term;
  {
    std::shared_lock lk(mu);
    term = cfg.Terminal;
  }
  // A setting never saved has an empty mode, reported as "auto".
  if (term.Mode.empty()) term.Mode = "auto";
  writeJSON(w, 200, terminalJSON(term));
}

void Server::handleSetTerminalConfig(ResponseWriter& w, Request& r) {
  // The setting names a program that resume starts: from elsewhere it
  // would let a client run any program here.
  if (isRemoteAuth(r) && !mayRevealToken(r)) return writeError(w, 403, kRemoteLaunchRefused);
  json body;
  config::TerminalConfig t;
  // Absent fields keep their empty defaults, so "{}" passes here but fails the mode check below.
  if (readJSONBody(r, &body) != Body::kValue || !body.is_object() ||
      !field(body, "mode", &t.Mode) || !field(body, "custom_bin", &t.CustomBin) ||
      !field(body, "custom_args", &t.CustomArgs)) {
    return writeError(w, 400, "invalid JSON");
  }
  if (t.Mode != "auto" && t.Mode != "custom" && t.Mode != "clipboard") {
    return writeError(w, 400, R"(mode must be "auto", "custom", or "clipboard")");
  }
  // The program and its arguments are validated only in custom mode; other modes save them as
  // given.
  if (t.Mode == "custom") {
    if (t.CustomBin.empty()) {
      return writeError(w, 400, R"(custom_bin is required when mode is "custom")");
    }
    if (!t.CustomArgs.empty()) {
      // Without "{cmd}" the terminal would never receive the resume command. For example "-e bash"
      // is refused.
      if (t.CustomArgs.find("{cmd}") == std::string::npos) {
        return writeError(w, 400,
                          "custom_args must contain the {cmd} placeholder so the resume command "
                          "is passed to the terminal");
      }
      // The arguments are split now only to reject broken quoting early, such as "-e '{cmd}". The
      // words themselves are discarded.
      auto words = splitShellWords(t.CustomArgs);
      if (!words.ok()) {
        return writeError(w, 400,
                          "custom_args has invalid shell syntax: " + words.error().message());
      }
    }
  }
  util::Error err;
  {
    std::unique_lock lk(mu);
    err = cfg.SaveTerminalConfig(t.Mode, t.CustomBin, t.CustomArgs);
  }
  if (err) {
    util::Logf("save terminal config: %s", err.message().c_str());
    return writeError(w, 500, "internal error");
  }
  // Answers with the values just saved, including a program and arguments kept for a non-custom
  // mode.
  writeJSON(w, 200, terminalJSON(t));
}

// ---- openers ----

void Server::handleListOpeners(ResponseWriter& w, Request& r) {
  // Starts as an array so that no openers gives [] instead of null.
  ordered_json list = ordered_json::array();
  for (const Opener& o : detectOpeners()) {
    list.push_back({{"id", o.ID}, {"name", o.Name}, {"kind", o.Kind}, {"bin", o.Bin}});
  }
  ordered_json j;
  j["openers"] = std::move(list);
  writeJSON(w, 200, j);
}

void Server::handleGetSessionDir(ResponseWriter& w, Request& r) {
  // The read-only check comes before the lookup, so even an unknown id gets 501.
  if (db->ReadOnly()) return writeError(w, 501, "not available in remote mode");
  auto s = lookupLiveSession(db, w, r, "directory: session lookup failed");
  if (!s) return;
  ordered_json j;
  j["path"] = resolveSessionDir(*s);
  writeJSON(w, 200, j);
}

void Server::handleOpenSession(ResponseWriter& w, Request& r) {
  if (db->ReadOnly()) return writeError(w, 501, "not available in remote mode");
  // The remote check comes before the session lookup and the body, so a remote client is refused
  // whatever it asks for.
  if (isRemoteAuth(r) && !mayRevealToken(r)) return writeError(w, 403, kRemoteLaunchRefused);
  auto s = lookupLiveSession(db, w, r, "open: session lookup failed");
  if (!s) return;
  json body;
  std::string opener_id;
  if (readJSONBody(r, &body) != Body::kValue || !body.is_object() ||
      !field(body, "opener_id", &opener_id)) {
    return writeError(w, 400, "invalid JSON body");
  }
  const std::string dir = resolveSessionDir(*s);
  // Opening needs a folder. A session whose directory resolves to "" is refused with 400 before
  // openers are detected.
  if (dir.empty()) return writeError(w, 400, "session has no project directory");
  const std::vector<Opener> openers = detectOpeners();
  const Opener* o = findOpener(openers, opener_id);
  if (o == nullptr) return writeError(w, 400, "opener " + goQuoted(opener_id) + " not found");
  // The launch error is logged with the opener id; the client gets a generic 500.
  if (util::Error err = launchOpener(*o, dir)) {
    util::Logf("open: launching %s failed: %s", o->ID.c_str(), err.message().c_str());
    return writeError(w, 500, "failed to launch");
  }
  ordered_json j;
  j["launched"] = true;
  j["opener"] = o->Name;
  j["path"] = dir;
  writeJSON(w, 200, j);
}

}  // namespace quorlant::server
