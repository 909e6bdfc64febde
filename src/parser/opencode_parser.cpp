#include "parser/opencode_parser.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "parser/claude_entries.h"
#include "parser/project.h"
#include "parser/tool_category.h"
#include "platform/file_facts.h"
#include "util/json_depth.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

const util::Error ErrOpenCodeBusy = util::Error::Sentinel("opencode db busy");

namespace {

using util::Error;
using util::JsonKind;
using util::JsonValue;

constexpr std::string_view kIDPrefix = "opencode:";
constexpr size_t kMaxFirstMessageRunes = 300;
constexpr int kBusyTimeoutMillis = 3000;
// Data nested deeper than this is not read: no real message or part comes
// near it, and the raw tool input is stored for readers that recurse.
constexpr size_t kMaxDataDepth = 128;

// ---- a read-only connection ------------------------------------------------

struct connCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using connPtr = std::unique_ptr<sqlite3, connCloser>;

struct stmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using stmtPtr = std::unique_ptr<sqlite3_stmt, stmtFinalizer>;

// The error of the last call on `db` that returned `rc`; a lock that outlasted
// the busy timeout carries ErrOpenCodeBusy.
Error sqliteError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error::WrapText(text, ErrOpenCodeBusy);
  return Error::New(std::move(text));
}

// A URI naming the file itself: the characters a URI gives a meaning to are
// escaped, so that no part of the path reads as a query or an authority.
std::string readOnlyURI(const std::string& path) {
  std::string uri = "file:";
  if (util::StartsWith(path, "/")) uri += "//";  // an empty authority, then the absolute path
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += util::Sprintf("%%%02X", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro";
}

// openOpenCodeDB: read-only, never creating the file; the journal mode is
// the database's own.
util::Result<connPtr> openOpenCodeDB(const std::string& dbPath) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(readOnlyURI(dbPath).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  connPtr db(raw);
  if (rc != SQLITE_OK) return Error::Wrap("opening opencode db " + dbPath, sqliteError(raw, rc));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMillis);
  return db;
}

// The statements of one connection, each prepared at its first use and
// kept; a statement in use is reset (its bindings cleared) when the use
// ends.
class statements {
 public:
  explicit statements(sqlite3* db) : db_(db) {}

  class use {
   public:
    explicit use(sqlite3_stmt* st) : st_(st) {}
    ~use() {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    use(const use&) = delete;
    use& operator=(const use&) = delete;
    sqlite3_stmt* get() const { return st_; }
    // Binds text parameter 1; `text` must outlive the use.
    void bind(const std::string& text) {
      sqlite3_bind_text(st_, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }

   private:
    sqlite3_stmt* st_;
  };

  // The statement for `sql` (a literal: its address is the key).
  util::Result<std::unique_ptr<use>> Get(const char* sql) {
    stmtPtr& slot = cache_[sql];
    if (!slot) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
      if (rc != SQLITE_OK) return sqliteError(db_, rc);
      slot.reset(raw);
    }
    return std::make_unique<use>(slot.get());
  }

 private:
  sqlite3* db_;
  std::unordered_map<const char*, stmtPtr> cache_;
};

// A text column; NULL reads as "".
std::string textColumn(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

// Runs `st` to its end, handing each row to `row`. The error of a failing
// step; rows handed over before it stay handed over.
template <typename RowFn>
Error eachRow(sqlite3* db, sqlite3_stmt* st, RowFn&& row) {
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return Error();
    if (rc != SQLITE_ROW) return sqliteError(db, rc);
    row(st);
  }
}

// One read transaction: the rows of a session come from one state of the
// database. Ended (never committed anything) when the object dies.
class readTxn {
 public:
  explicit readTxn(sqlite3* db) : db_(db) {}
  ~readTxn() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Error Begin() {
    const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteError(db_, rc);
    open_ = true;
    return Error();
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

bool fileMissing(const std::string& path) { return !platform::StatFile(path).ok() && errno == ENOENT; }

util::Time millisTime(int64_t ms) { return ms == 0 ? util::Time() : util::Time::FromUnixMillis(ms); }

// OpenCode's milliseconds as the Unix nanoseconds of a modification time,
// saturated at the int64 bounds.
int64_t millisToNanos(int64_t ms) {
  constexpr int64_t kPerMilli = 1'000'000;
  if (ms > INT64_MAX / kPerMilli) return INT64_MAX;
  if (ms < INT64_MIN / kPerMilli) return INT64_MIN;
  return ms * kPerMilli;
}

// ---- the JSON of the data columns ------------------------------------------

// The data as an object whose fields the typed readers below take. False
// when it is not JSON, nests too deep, or is neither an object nor null (null
// reads as an object without fields).
bool decodeObject(std::string_view data, JsonValue* out) {
  if (util::JsonNestingDepth(data) > kMaxDataDepth || !util::JsonValid(data)) return false;
  JsonValue v = JsonValue::Of(data);
  if (!v.IsObject() && !v.IsNull()) return false;
  *out = v;
  return true;
}

// A text field: absent or null reads as "", a string as itself; any other
// kind fails.
bool textField(JsonValue obj, std::string_view key, std::string* out) {
  JsonValue v = obj.Key(key);
  if (v.IsString()) {
    *out = v.String();
    return true;
  }
  out->clear();
  return !v.Exists() || v.IsNull();
}

// ---- rows -------------------------------------------------------------------

struct openCodeSessionRow {
  std::string id, projectID, parentID, title;
  int64_t timeCreated = 0, timeUpdated = 0;
};

struct openCodeMessageRow {
  std::string id;
  std::string data;
  bool dataNull = false;
  int64_t timeCreated = 0;
};

struct openCodePartRow {
  std::string id, messageID, data;
  int64_t timeCreated = 0;
};

// loadOneOpenCodeSession.
util::Result<openCodeSessionRow> loadOneOpenCodeSession(sqlite3* db, statements& sts, const std::string& id) {
  auto st = sts.Get(
      "SELECT id, project_id, parent_id, title, time_created, time_updated FROM session WHERE id = ?");
  if (!st.ok()) return st.error();
  (*st)->bind(id);
  std::optional<openCodeSessionRow> found;
  Error err = eachRow(db, (*st)->get(), [&](sqlite3_stmt* s) {
    if (found) return;
    openCodeSessionRow r;
    r.id = textColumn(s, 0);
    r.projectID = textColumn(s, 1);
    r.parentID = textColumn(s, 2);
    r.title = textColumn(s, 3);
    r.timeCreated = sqlite3_column_int64(s, 4);
    r.timeUpdated = sqlite3_column_int64(s, 5);
    found = std::move(r);
  });
  if (err) return err;
  if (!found) return Error::New("no such session");
  return std::move(*found);
}

// The worktree of one project ("" when the project is not listed).
util::Result<std::string> loadOpenCodeWorktree(sqlite3* db, statements& sts, const std::string& projectID) {
  auto st = sts.Get("SELECT worktree FROM project WHERE id = ?");
  if (!st.ok()) return st.error();
  (*st)->bind(projectID);
  std::optional<std::string> worktree;
  Error err = eachRow(db, (*st)->get(), [&](sqlite3_stmt* s) {
    if (!worktree) worktree = textColumn(s, 0);
  });
  if (err) return err;
  return worktree.value_or("");
}

util::Result<std::vector<openCodeMessageRow>> loadOpenCodeMessages(sqlite3* db, statements& sts,
                                                                   const std::string& sessionID) {
  auto st =
      sts.Get("SELECT id, data, time_created FROM message WHERE session_id = ? ORDER BY time_created, id");
  if (!st.ok()) return st.error();
  (*st)->bind(sessionID);
  std::vector<openCodeMessageRow> rows;
  Error err = eachRow(db, (*st)->get(), [&](sqlite3_stmt* s) {
    openCodeMessageRow r;
    r.id = textColumn(s, 0);
    r.dataNull = sqlite3_column_type(s, 1) == SQLITE_NULL;
    r.data = textColumn(s, 1);
    r.timeCreated = sqlite3_column_int64(s, 2);
    rows.push_back(std::move(r));
  });
  if (err) return err;
  return rows;
}

util::Result<std::vector<openCodePartRow>> loadOpenCodeParts(sqlite3* db, statements& sts,
                                                             const std::string& sessionID) {
  auto st = sts.Get(
      "SELECT id, message_id, data, time_created FROM part WHERE session_id = ? ORDER BY time_created, id");
  if (!st.ok()) return st.error();
  (*st)->bind(sessionID);
  std::vector<openCodePartRow> rows;
  Error err = eachRow(db, (*st)->get(), [&](sqlite3_stmt* s) {
    openCodePartRow r;
    r.id = textColumn(s, 0);
    r.messageID = textColumn(s, 1);
    // A part without data has no type and adds nothing.
    r.data = sqlite3_column_type(s, 2) == SQLITE_NULL ? "{}" : textColumn(s, 2);
    r.timeCreated = sqlite3_column_int64(s, 3);
    rows.push_back(std::move(r));
  });
  if (err) return err;
  return rows;
}

// ---- building ---------------------------------------------------------------

// extractOpenCodeText: "content" when non-empty, else "text"; "" when the
// data does not read (counted).
std::string extractOpenCodeText(JsonValue data, ParseWarnings& w) {
  std::string content, text;
  if (!textField(data, "content", &content) || !textField(data, "text", &text)) {
    ++w.RowsNotDecoded;
    return "";
  }
  return content.empty() ? text : content;
}

// extractOpenCodeToolCall: name, call id and the raw input of a tool part.
// Data that does not read gives an empty call; a state that does not read
// gives no input (both counted).
ParsedToolCall extractOpenCodeToolCall(JsonValue data, ParseWarnings& w) {
  ParsedToolCall call;
  JsonValue state = data.Key("state");
  if (!textField(data, "tool", &call.ToolName) || !textField(data, "callID", &call.ToolUseID)) {
    ++w.RowsNotDecoded;
    return {};
  }
  if (state.Exists() && !state.IsNull()) {
    if (!state.IsObject()) {
      ++w.RowsNotDecoded;
    } else if (JsonValue input = state.Key("input"); input.Exists() && !input.IsNull()) {
      call.InputJSON = std::string(input.Raw());
    }
  }
  call.Category = std::string(NormalizeToolCategory(call.ToolName));
  return call;
}

// buildOpenCodeMessage: the message of one row from its parts, in order.
ParsedMessage buildOpenCodeMessage(const openCodeMessageRow& row, const RoleType& role,
                                   const std::vector<const openCodePartRow*>& parts, int ordinal,
                                   ParseWarnings& w) {
  ParsedMessage m;
  m.Ordinal = ordinal;
  m.Role = role;
  m.Timestamp = millisTime(row.timeCreated);
  std::vector<std::string> pieces;
  for (const openCodePartRow* part : parts) {
    JsonValue data;
    std::string type;
    if (!decodeObject(part->data, &data) || !textField(data, "type", &type)) {
      ++w.RowsNotDecoded;
      continue;
    }
    if (type == "text") {
      std::string text = extractOpenCodeText(data, w);
      if (!text.empty()) pieces.push_back(std::move(text));
    } else if (type == "reasoning") {
      std::string text = extractOpenCodeText(data, w);
      if (!text.empty()) {
        pieces.push_back("[Thinking]\n" + text + "\n[/Thinking]");
        m.HasThinking = true;
      }
    } else if (type == "tool") {
      m.HasToolUse = true;
      ParsedToolCall call = extractOpenCodeToolCall(data, w);
      if (!call.ToolName.empty()) m.ToolCalls.push_back(std::move(call));
    }
    // Other part types (step boundaries, files, patches, snapshots...) carry
    // nothing the transcript shows.
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) m.Content += '\n';
    m.Content += pieces[i];
  }
  m.ContentLength = static_cast<int64_t>(m.Content.size());
  return m;
}

std::string firstMessageOfTitle(std::string_view title) {
  if (IsOpenCodeDefaultTitle(util::TrimSpace(title))) return "";
  return truncate(title, kMaxFirstMessageRunes);
}

// buildOpenCodeSession.
util::Result<OpenCodeParse> buildOpenCodeSession(sqlite3* db, statements& sts, const std::string& dbPath,
                                                 const openCodeSessionRow& row, const std::string& project,
                                                 const std::string& machine) {
  util::Result<std::vector<openCodeMessageRow>> messages = loadOpenCodeMessages(db, sts, row.id);
  if (!messages.ok()) return Error::Wrap("loading messages for " + row.id, messages.error());
  util::Result<std::vector<openCodePartRow>> parts = loadOpenCodeParts(db, sts, row.id);
  if (!parts.ok()) return Error::Wrap("loading parts for " + row.id, parts.error());
  std::unordered_map<std::string, std::vector<const openCodePartRow*>> partsOf;
  for (const openCodePartRow& p : *parts) partsOf[p.messageID].push_back(&p);

  OpenCodeParse out;
  ParseWarnings& w = out.Warnings;
  ParsedSession s;
  s.FirstMessage = firstMessageOfTitle(row.title);
  std::vector<ParsedMessage> kept;
  for (const openCodeMessageRow& m : *messages) {
    JsonValue data;
    std::string role;
    if (m.dataNull || !decodeObject(m.data, &data) || !textField(data, "role", &role)) {
      ++w.RowsNotDecoded;
      continue;
    }
    if (role != RoleUser.str() && role != RoleAssistant.str()) continue;
    // The parts were read in time order.
    ParsedMessage msg =
        buildOpenCodeMessage(m, RoleType(role), partsOf[m.id], static_cast<int>(kept.size()), w);
    if (util::TrimSpace(msg.Content).empty() && !msg.HasToolUse) continue;
    if (msg.Role == RoleUser) {
      if (s.FirstMessage.empty()) s.FirstMessage = firstMessagePreview(msg.Content);
      if (!msg.Content.empty()) ++s.UserMessageCount;
    }
    kept.push_back(std::move(msg));
  }
  if (kept.empty()) return out;

  s.ID = std::string(kIDPrefix) + row.id;
  s.Agent = AgentOpenCode;
  s.Machine = machine;
  s.Project = project;
  if (!row.parentID.empty()) s.ParentSessionID = std::string(kIDPrefix) + row.parentID;
  s.StartedAt = millisTime(row.timeCreated);
  s.EndedAt = millisTime(row.timeUpdated);
  s.MessageCount = static_cast<int>(kept.size());
  s.File.Path = dbPath + "#" + row.id;
  s.File.Mtime = millisToNanos(row.timeUpdated);
  out.Result = ParseResult{std::move(s), std::move(kept), {}};
  return out;
}

bool digitsAt(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool IsOpenCodeDefaultTitle(std::string_view title) {
  std::string_view rest;
  for (std::string_view head : {std::string_view("New session - "), std::string_view("Child session - ")}) {
    if (util::StartsWith(title, head)) rest = title.substr(head.size());
  }
  // YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters.
  if (rest.size() != 24) return false;
  return digitsAt(rest, 0, 4) && rest[4] == '-' && digitsAt(rest, 5, 2) && rest[7] == '-' &&
         digitsAt(rest, 8, 2) && rest[10] == 'T' && digitsAt(rest, 11, 2) && rest[13] == ':' &&
         digitsAt(rest, 14, 2) && rest[16] == ':' && digitsAt(rest, 17, 2) && rest[19] == '.' &&
         digitsAt(rest, 20, 3) && rest[23] == 'Z';
}

struct OpenCodeReader::Impl {
  std::string dbPath;
  connPtr db;
  statements sts;
  std::unordered_map<std::string, std::string> projectOf;  // worktree -> project name

  Impl(std::string path, connPtr conn) : dbPath(std::move(path)), db(std::move(conn)), sts(db.get()) {}

  const std::string& projectName(const std::string& worktree) {
    auto it = projectOf.find(worktree);
    if (it != projectOf.end()) return it->second;
    std::string name = ExtractProjectFromCwdWithBranch(worktree, "");
    if (name.empty()) name = "unknown";
    return projectOf.emplace(worktree, std::move(name)).first->second;
  }
};

util::Result<std::unique_ptr<OpenCodeReader>> OpenCodeReader::Open(const std::string& dbPath) {
  if (fileMissing(dbPath)) return Error::New("opencode db not found: " + dbPath);
  util::Result<connPtr> db = openOpenCodeDB(dbPath);
  if (!db.ok()) return db.error();
  std::unique_ptr<OpenCodeReader> r(new OpenCodeReader());
  r->impl_ = std::make_unique<Impl>(dbPath, std::move(*db));
  return r;
}

OpenCodeReader::OpenCodeReader() = default;
OpenCodeReader::~OpenCodeReader() = default;

util::Result<OpenCodeListing> OpenCodeReader::List() {
  sqlite3* db = impl_->db.get();
  auto st = impl_->sts.Get("SELECT id, time_updated FROM session");
  if (!st.ok()) return Error::Wrap("listing opencode sessions", st.error());
  OpenCodeListing out;
  bool stepped = false;
  Error err = eachRow(db, (*st)->get(), [&](sqlite3_stmt* s) {
    stepped = true;
    std::string id = textColumn(s, 0);
    if (id.empty()) {
      ++out.RowsWithoutID;
      return;
    }
    OpenCodeSessionMeta m;
    m.VirtualPath = impl_->dbPath + "#" + id;
    m.SessionID = std::move(id);
    m.FileMtime = millisToNanos(sqlite3_column_int64(s, 1));
    out.Sessions.push_back(std::move(m));
  });
  // The first step runs the query; a later one fails while the rows are read.
  if (err) return Error::Wrap(stepped ? "scanning opencode session meta" : "listing opencode sessions", err);
  return out;
}

util::Result<OpenCodeParse> OpenCodeReader::Parse(const std::string& sessionID, const std::string& machine) {
  sqlite3* db = impl_->db.get();
  readTxn txn(db);
  if (Error err = txn.Begin()) return Error::Wrap("loading opencode session " + sessionID, err);
  util::Result<openCodeSessionRow> row = loadOneOpenCodeSession(db, impl_->sts, sessionID);
  if (!row.ok()) return Error::Wrap("loading opencode session " + sessionID, row.error());
  util::Result<std::string> worktree = loadOpenCodeWorktree(db, impl_->sts, row->projectID);
  if (!worktree.ok()) return Error::Wrap("loading opencode projects", worktree.error());
  return buildOpenCodeSession(db, impl_->sts, impl_->dbPath, *row, impl_->projectName(*worktree), machine);
}

util::Result<OpenCodeListing> ListOpenCodeSessionMeta(const std::string& dbPath) {
  if (fileMissing(dbPath)) return OpenCodeListing{};
  util::Result<std::unique_ptr<OpenCodeReader>> r = OpenCodeReader::Open(dbPath);
  if (!r.ok()) return r.error();
  return (*r)->List();
}

util::Result<OpenCodeParse> ParseOpenCodeSession(const std::string& dbPath, const std::string& sessionID,
                                                 const std::string& machine) {
  util::Result<std::unique_ptr<OpenCodeReader>> r = OpenCodeReader::Open(dbPath);
  if (!r.ok()) return r.error();
  return (*r)->Parse(sessionID, machine);
}

}  // namespace quorlant::parser
