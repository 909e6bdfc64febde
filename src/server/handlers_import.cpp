// Bringing data in through the server: the upload of one Claude Code
// transcript, the import of Claude.ai and ChatGPT chat exports (uploaded as
// a multipart form), and the images that the ChatGPT import copied into the
// data directory.
//
// Export uploads are streamed to a temporary file, never held in memory,
// and may take as long as the client needs while bytes keep arriving: the
// server's limit on the whole request would otherwise cut off a large
// export on a slow link. Every temporary (the saved upload, the unpacked
// export) is removed when the handler returns, whatever the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "importer/import.h"
#include "importer/zip.h"
#include "parser/claude_parser.h"
#include "server/respond.h"
#include "server/server.h"
#include "store/store.h"
#include "timeutil/timeutil.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

using nlohmann::ordered_json;

// A stalled upload fails after this long without a byte.
constexpr auto kUploadStall = std::chrono::seconds(60);

// Keys keep this insertion order in the JSON because ordered_json is used, so every response and
// event lists imported, updated, skipped, errors in that order.
ordered_json statsJSON(const importer::ImportStats& s) {
  return ordered_json{{"imported", s.Imported},
                      {"updated", s.Updated},
                      {"skipped", s.Skipped},
                      {"errors", s.Errors}};
}

bool wantsSSE(const Request& r) {
  return r.header.Get("Accept").find("text/event-stream") != std::string::npos;
}

// The multipart reader only understands a multipart body with a boundary.
bool isMultipart(const Request& r) {
  const std::string ct = r.header.Get("Content-Type");
  return r.body != nullptr && ct.find("multipart/form-data") != std::string::npos &&
         ct.find("boundary=") != std::string::npos;
}

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Rejecting both slash kinds and a leading dot keeps the name a single path component that cannot
// be "." or ".." or a hidden file.
bool isSafeName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.front() != '.';
}

// The part "file" of a multipart body, written to a file as it arrives.
struct SavedPart {
  // kSaved means the part was written and closed; kRefused means the open callback returned -1
  // without setting create_failed; kMissing stays when no "file" part was seen at all.
  enum Outcome { kSaved, kNotMultipart, kMissing, kRefused, kCreateFailed, kWriteFailed };
  Outcome outcome = kMissing;
  std::string filename;  // as the client named it
};

// Streams the part "file" into the file that `open` creates for its name;
// `open` returns -1 to refuse the part (the reading stops) or sets
// *create_failed. Other parts are read past.
SavedPart savePart(Request& r, const std::function<int(const std::string& filename, bool*)>& open) {
  SavedPart out;
  if (!isMultipart(r)) {
    out.outcome = SavedPart::kNotMultipart;
    return out;
  }
  // fd, in_file and done are shared by the header and chunk callbacks below, which the multipart
  // reader calls in stream order.
  int fd = -1;
  bool in_file = false;
  bool done = false;
  util::Error err = r.body->ReadMultipart(
      [&](const FormPartHeader& h) {
        // Reset at every part header, so chunks of any part after the saved one are dropped rather
        // than appended to its file.
        in_file = false;
        // done makes only the first "file" part count; a second one is read past like any other
        // field.
        if (h.name != "file" || done) return true;
        done = true;
        out.filename = h.filename;
        bool create_failed = false;
        fd = open(h.filename, &create_failed);
        if (fd < 0) {
          out.outcome = create_failed ? SavedPart::kCreateFailed : SavedPart::kRefused;
          // Returning false stops the multipart reading, so nothing more of the body is consumed
          // after a refusal.
          return false;
        }
        in_file = true;
        out.outcome = SavedPart::kSaved;
        return true;
      },
      [&](std::string_view chunk) {
        if (!in_file) return true;
        // write may accept fewer bytes than asked, so the loop advances by n until the chunk is
        // gone, and retries when a signal interrupts the call.
        while (!chunk.empty()) {
          ssize_t n = ::write(fd, chunk.data(), chunk.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            out.outcome = SavedPart::kWriteFailed;
            return false;
          }
          chunk.remove_prefix(static_cast<size_t>(n));
        }
        return true;
      });
  // A failed close can still lose buffered data, so it downgrades a save to kWriteFailed; an
  // earlier failure keeps its own outcome.
  if (fd >= 0 && ::close(fd) != 0 && out.outcome == SavedPart::kSaved) {
    out.outcome = SavedPart::kWriteFailed;
  }
  // A reader error turns only a save or a missing part into kNotMultipart; refused, create and
  // write failures keep their outcome, since the reading was stopped on purpose for them.
  if (err && out.outcome == SavedPart::kSaved) out.outcome = SavedPart::kNotMultipart;
  if (err && out.outcome == SavedPart::kMissing) out.outcome = SavedPart::kNotMultipart;
  return out;
}

// A new temporary file named after `pattern` ("x-*.zip"); -1 on failure.
int makeTemp(const std::string& pattern, std::string* path) {
  // With "claude-import-*.zip" the prefix is "claude-import-" and the suffix ".zip", giving
  // <tmp>/claude-import-XXXXXX.zip; mkstemps replaces the six X's and leaves the 4-byte suffix
  // alone.
  const size_t star = pattern.find('*');
  const std::string suffix = pattern.substr(star + 1);
  *path = (std::filesystem::temp_directory_path() / (pattern.substr(0, star) + "XXXXXX" + suffix))
              .string();
  return ::mkstemps(path->data(), static_cast<int>(suffix.size()));
}

// Answers a failed upload that savePart reported; true when it answered. A
// refused part is answered by the caller, which knows why it refused it.
bool answerPartFailure(ResponseWriter& w, const SavedPart& p) {
  struct Answer {
    SavedPart::Outcome outcome;
    int status;
    const char* error;
  };
  // kSaved and kRefused have no entry, so for them the function returns false and the caller goes
  // on.
  static const Answer kAnswers[] = {
      {SavedPart::kNotMultipart, 400, "invalid multipart form"},
      {SavedPart::kMissing, 400, "missing 'file' field in form data"},
      {SavedPart::kCreateFailed, 500, "failed to create temp file"},
      {SavedPart::kWriteFailed, 500, "failed to save upload"},
  };
  for (const Answer& a : kAnswers) {
    if (a.outcome == p.outcome) {
      writeError(w, a.status, a.error);
      return true;
    }
  }
  return false;
}

// A temporary file for an uploaded export, removed by *remove; -1 (and
// *create_failed) when it cannot be made.
int uploadTemp(const std::string& pattern, std::string* path, importer::ScopedCleanup* remove,
               bool* create_failed) {
  int fd = makeTemp(pattern, path);
  if (fd < 0) {
    *create_failed = true;
  } else {
    // The path is captured by value, so the unlink still has it when the cleanup runs as the
    // handler returns.
    remove->Reset([p = *path] { ::unlink(p.c_str()); });
  }
  return fd;
}

// Runs the import with or without an event stream, as the client asked.
void runImport(ResponseWriter& w, Request& r,
               const std::function<util::Error(const importer::ImportCallbacks*,
                                               importer::ImportStats*)>& run) {
  importer::ImportStats stats;
  // Once the event stream is opened the status is already sent, so a failed import is reported as
  // an "error" event, not as an HTTP error status.
  if (wantsSSE(r)) {
    auto stream = NewSSEStream(w);
    if (!stream.ok()) {
      writeError(w, 500, "streaming not supported");
      return;
    }
    // The callbacks hold stream by reference and are only called while run is in progress, before
    // stream goes out of scope.
    importer::ImportCallbacks cb{
        [&](const importer::ImportStats& s) { stream->SendJSON("progress", statsJSON(s)); },
        [&] { stream->SendJSON("indexing", ordered_json::object()); }};
    util::Error err = run(&cb, &stats);
    if (err) {
      stream->SendJSON("error", ordered_json{{"error", err.message()}});
    } else {
      stream->SendJSON("done", statsJSON(stats));
    }
    return;
  }
  // Without a stream, run gets null callbacks and the client waits for one reply with the final
  // counts.
  util::Error err = run(nullptr, &stats);
  if (err) {
    writeError(w, 500, "import failed: " + err.message());
    return;
  }
  writeJSON(w, 200, statsJSON(stats));
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(time_t t) {
  char buf[64];
  struct tm tm {};
  // gmtime_r fills the caller's tm instead of a shared static one, so concurrent requests do not
  // overwrite each other's date.
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> parseHTTPDate(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Only the full RFC 1123 form is accepted; trailing text or another date form gives nullopt, and
  // then no 304 can be answered.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, matching the GMT that httpDate writes.
  return timegm(&tm);
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size`
// bytes; nullopt when it cannot be satisfied, {0, size} when the header is
// something this server does not split (several ranges): the whole file.
std::optional<std::pair<int64_t, int64_t>> parseRange(const std::string& h, int64_t size) {
  // The pair is half-open, [first, second). A header that is not "bytes=" or that lists several
  // ranges falls back to the whole file.
  if (!h.starts_with("bytes=") || h.find(',') != std::string::npos) return std::pair{0L, size};
  const std::string spec = h.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& t) -> std::optional<int64_t> {
    // At most 18 digits keeps std::stoll within int64 range (19-digit values can overflow it), so
    // it never throws here.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) {
      return std::nullopt;
    }
    return std::stoll(t);
  };
  // Suffix form: with size 1000, "bytes=-200" gives {800, 1000}; "bytes=-5000" is clamped to {0,
  // 1000}; "bytes=-0" cannot be satisfied.
  if (a.empty()) {
    auto n = num(b);
    if (!n || *n == 0) return std::nullopt;
    const int64_t len = std::min(*n, size);
    return std::pair{size - len, size};
  }
  auto start = num(a);
  // A start at or past the end cannot be satisfied, including any start on an empty file.
  if (!start || *start >= size) return std::nullopt;
  int64_t end = size;
  if (!b.empty()) {
    auto e = num(b);
    if (!e || *e < *start) return std::nullopt;
    // The end in the header is inclusive: with size 1000, "bytes=100-199" gives {100, 200} and
    // "bytes=900-5000" is clipped to {900, 1000}.
    end = std::min(*e + 1, size);
  }
  return std::pair{*start, end};
}

// The data directory of the configuration held now (the one given at
// construction when the configuration names none).
std::string currentDataDir(std::shared_mutex& mu, const config::Config& cfg,
                           const std::string& fallback) {
  // A shared lock lets many readers take the configured directory at once while a writer holding
  // mu excludes them; the string is returned by value, so it stays usable after the lock is
  // released.
  std::shared_lock lk(mu);
  return cfg.DataDir.empty() ? fallback : cfg.DataDir;
}

// False after answering 501 for a store that refuses writes. Otherwise the
// upload may take as long as its bytes keep coming.
bool importAllowed(ResponseWriter& w, Request& r, store::Store& st) {
  if (st.ReadOnly()) {
    writeError(w, 501, "import not available in read-only mode");
    return false;
  }
  // Called before the body is read, so the savePart that follows is bound only by the stall time,
  // not by the server's whole-request limit.
  if (r.body != nullptr) r.body->ReadWhileProgressing(kUploadStall);
  return true;
}

}  // namespace

void Server::handleUploadSession(ResponseWriter& w, Request& r) {
  if (db->ReadOnly()) {
    writeError(w, 501, "uploads are not available in read-only mode");
    return;
  }
  // The project becomes a directory under uploads, so it is trimmed and must be a single
  // component; an empty or blank value is refused first.
  const std::string project(util::TrimSpace(r.QueryValue("project")));
  if (project.empty()) {
    writeError(w, 400, "project required");
    return;
  }
  if (!isSafeName(project)) {
    writeError(w, 400, "invalid project name");
    return;
  }
  std::string machine = r.QueryValue("machine");
  if (machine.empty()) machine = "remote";
  const std::string data_dir = currentDataDir(mu, cfg, dataDir);
  const std::string dir = data_dir + "/uploads/" + project;

  // check records why the open callback refused or failed, since savePart only reports that the
  // part was refused or not created.
  enum { kOK, kNoFile, kNotJSONL, kBadName, kSaveFailed } check = kNoFile;
  std::string path;
  SavedPart part = savePart(r, [&](const std::string& filename, bool* create_failed) {
    // ".jsonl" is six characters; a bare ".jsonl" passes this test but leaves an empty stem, which
    // the next check turns into kBadName.
    if (filename.size() <= 5 || !filename.ends_with(".jsonl")) {
      check = kNotJSONL;
      return -1;
    }
    // For "abc.jsonl" the stem is "abc"; the stem, not the whole name, must not start with a dot.
    const std::string stem = filename.substr(0, filename.size() - 6);
    if (filename.find('/') != std::string::npos || !isSafeName(stem)) {
      check = kBadName;
      return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      util::Logf("Error saving upload: creating upload directory: %s", ec.message().c_str());
      check = kSaveFailed;
      *create_failed = true;
      return -1;
    }
    path = dir + "/" + filename;
    // O_TRUNC overwrites an earlier upload with the same name in the same project; O_NOFOLLOW
    // makes open fail when that name is a symbolic link, and the mode is reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      util::Logf("Error saving upload: saving uploaded file: %s", std::strerror(errno));
      check = kSaveFailed;
      *create_failed = true;
    } else {
      check = kOK;
    }
    return fd;
  });
  if (part.outcome == SavedPart::kNotMultipart || part.outcome == SavedPart::kMissing) {
    writeError(w, 400, "file field required");
    return;
  }
  if (check == kNotJSONL) {
    writeError(w, 400, "file must be .jsonl");
    return;
  }
  if (check == kBadName) {
    writeError(w, 400, "invalid filename");
    return;
  }
  // kRefused cannot reach here because every refusal set kNotJSONL or kBadName, which answered
  // above.
  if (check == kSaveFailed || part.outcome != SavedPart::kSaved) {
    if (part.outcome == SavedPart::kWriteFailed) {
      util::Logf("Error saving upload: writing uploaded file: %s", std::strerror(errno));
    }
    writeError(w, 500, "failed to save upload");
    return;
  }

  // The saved file stays in the uploads directory after parsing; one transcript can yield several
  // sessions.
  auto parsed = parser::ParseClaudeSession(path, project, machine);
  if (!parsed.ok()) {
    writeError(w, 400, "parsing session: " + parsed.error().message());
    return;
  }
  if (parsed->empty()) {
    writeError(w, 400, "no sessions parsed from upload");
    return;
  }
  for (parser::ParseResult& res : *parsed) {
    parser::ParsedSession& p = res.Session;
    // A session with a parent but no relationship is classed by its ID: "agent-" prefixed IDs
    // become subagents, all others continuations.
    if (!p.ParentSessionID.empty() && p.RelationshipType.empty()) {
      p.RelationshipType =
          p.ID.starts_with("agent-") ? parser::RelSubagent : parser::RelContinuation;
    }
    store::Session s;
    s.ID = p.ID;
    s.Project = p.Project;
    s.Machine = p.Machine;
    s.Agent = p.Agent.str();
    s.MessageCount = p.MessageCount;
    s.UserMessageCount = p.UserMessageCount;
    if (!p.ParentSessionID.empty()) s.ParentSessionID = p.ParentSessionID;
    if (!p.File.Path.empty()) s.FilePath = p.File.Path;
    if (!p.File.Hash.empty()) s.FileHash = p.File.Hash;
    if (!p.FirstMessage.empty()) s.FirstMessage = p.FirstMessage;
    if (p.File.Size != 0) s.FileSize = p.File.Size;
    if (p.File.Mtime != 0) s.FileMtime = p.File.Mtime;
    s.RelationshipType = p.RelationshipType.str();
    s.StartedAt = timeutil::Ptr(p.StartedAt);
    s.EndedAt = timeutil::Ptr(p.EndedAt);
    util::Error err = db->UpsertSession(s);
    // An excluded session is skipped without storing its messages, and the loop goes on with the
    // next one.
    if (err.Is(store::ErrSessionExcluded)) continue;
    if (!err) {
      std::vector<store::Message> msgs;
      for (const parser::ParsedMessage& pm : res.Messages) {
        store::Message m;
        m.SessionID = s.ID;
        m.Ordinal = pm.Ordinal;
        m.Role = pm.Role.str();
        m.Content = pm.Content;
        m.Timestamp = timeutil::Format(pm.Timestamp);
        m.HasThinking = pm.HasThinking;
        m.HasToolUse = pm.HasToolUse;
        m.ContentLength = static_cast<int>(pm.ContentLength);
        msgs.push_back(std::move(m));
      }
      // Messages are replaced as a whole, so uploading the same transcript again leaves one copy
      // of each message, not two.
      err = util::Error::Wrap("storing messages", db->ReplaceSessionMessages(s.ID, msgs));
    } else {
      err = util::Error::Wrap("storing session", err);
    }
    // Is looks through the Wrap added above, so a read-only store is still recognised here.
    if (err.Is(store::ErrReadOnly)) {
      writeError(w, 501, "not available in remote mode");
      return;
    }
    if (err) {
      util::Logf("Error saving session to DB: %s", err.message().c_str());
      writeError(w, 500, "failed to save session to database");
      return;
    }
  }
  // The reply names the first parsed session only; "sessions" counts every parsed one, including
  // any that were excluded.
  writeJSON(w, 200,
            ordered_json{{"session_id", (*parsed)[0].Session.ID},
                         {"project", project},
                         {"machine", machine},
                         {"messages", (*parsed)[0].Messages.size()},
                         {"sessions", parsed->size()}});
}

void Server::handleImportClaudeAI(ResponseWriter& w, Request& r) {
  if (!importAllowed(w, r, *db)) return;
  std::string upload;
  importer::ScopedCleanup remove_upload;
  bool is_zip = false;
  // Whether the upload is a zip is decided from the client's file name before a byte is written,
  // and chooses the temp file's suffix.
  SavedPart part = savePart(r, [&](const std::string& filename, bool* create_failed) {
    is_zip = lower(filename).ends_with(".zip");
    return uploadTemp(is_zip ? "claude-import-*.zip" : "claude-import-*.json", &upload,
                      &remove_upload, create_failed);
  });
  if (answerPartFailure(w, part)) return;

  // A non-zip upload is taken to be the conversations JSON itself and is read straight from the
  // temporary file.
  std::string conversations = upload;
  importer::ScopedCleanup remove_export;
  if (is_zip) {
    auto x = importer::ExtractZip(upload);
    if (!x.ok()) {
      writeError(w, 400, "failed to extract zip: " + x.error().message());
      return;
    }
    // remove_export is declared after remove_upload, so on return the unpacked export is removed
    // first, then the upload.
    remove_export.Reset(x->Cleanup);
    auto found = importer::FindConversationsJSON(x->Dir);
    if (!found.ok()) {
      writeError(w, 400, "no conversations.json found in zip");
      return;
    }
    conversations = *found;
  }
  // The file is opened before the import starts so a missing file is answered with a plain 400
  // even when the client asked for events.
  std::ifstream in(conversations, std::ios::binary);
  if (!in) {
    writeError(w, 400, "no conversations.json found in zip");
    return;
  }
  runImport(w, r, [&](const importer::ImportCallbacks* cb, importer::ImportStats* stats) {
    return importer::ImportClaudeAI(r.ctx, *db, in, cb, stats);
  });
}

void Server::handleImportChatGPT(ResponseWriter& w, Request& r) {
  if (!importAllowed(w, r, *db)) return;
  std::string upload;
  importer::ScopedCleanup remove_upload;
  SavedPart part = savePart(r, [&](const std::string& filename, bool* create_failed) {
    // The type is known from the part's header: a wrong one is refused
    // before a byte of it is saved.
    if (!lower(filename).ends_with(".zip")) return -1;
    // uploadTemp reports its own failure through create_failed, which savePart turns into
    // kCreateFailed rather than kRefused.
    return uploadTemp("chatgpt-import-*.zip", &upload, &remove_upload, create_failed);
  });
  if (part.outcome == SavedPart::kRefused) {
    writeError(w, 400, "ChatGPT import requires a .zip file");
    return;
  }
  if (answerPartFailure(w, part)) return;

  auto x = importer::ExtractZip(upload);
  // Deleting the zip right after unpacking means the upload and the unpacked copy do not share the
  // disk for the whole import.
  remove_upload.Run();  // the unpacked copy is all that is needed now
  if (!x.ok()) {
    writeError(w, 400, "failed to extract zip: " + x.error().message());
    return;
  }
  importer::ScopedCleanup remove_export(x->Cleanup);
  // Images found in the export are copied under this assets directory, the same one handleGetAsset
  // serves from.
  const std::string data_dir = currentDataDir(mu, cfg, dataDir);
  const std::string assets = data_dir + "/assets";
  // A re-packed export may hold its files one folder down.
  util::Result<std::string> root = importer::FindChatGPTExport(x->Dir);
  // When no export root is found the import still runs on the top of the unpacked tree.
  const std::string export_dir = root.ok() ? *root : x->Dir;
  runImport(w, r, [&](const importer::ImportCallbacks* cb, importer::ImportStats* stats) {
    return importer::ImportChatGPT(r.ctx, *db, export_dir, assets, cb, stats);
  });
}

void Server::handleGetAsset(ResponseWriter& w, Request& r) {
  static const std::map<std::string, std::string> kTypes = {{".png", "image/png"},
                                                            {".jpg", "image/jpeg"},
                                                            {".jpeg", "image/jpeg"},
                                                            {".webp", "image/webp"},
                                                            {".gif", "image/gif"}};
  const std::string name = r.PathValue("filename");
  if (name.empty()) {
    writeError(w, 400, "missing filename");
    return;
  }
  // Any "..", even inside a name such as "a..png", is refused along with both slash kinds, so the
  // name stays one file inside the assets directory.
  if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    writeError(w, 400, "invalid filename");
    return;
  }
  const size_t dot = name.rfind('.');
  // The extension is compared lowercased, so "IMG.PNG" maps to image/png; a name without a dot or
  // with another extension gets 403.
  auto type = kTypes.find(dot == std::string::npos ? "" : lower(name.substr(dot)));
  if (type == kTypes.end()) {
    writeError(w, 403, "unsupported asset type");
    return;
  }
  const std::string data_dir = currentDataDir(mu, cfg, dataDir);
  const std::string path = data_dir + "/assets/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // fstat on the opened descriptor checks the same file that is then read; a directory or other
  // non-regular file is answered as not found.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    writeError(w, 404, "asset not found");
    return;
  }
  // From here the descriptor is closed on every return, including the 304 and 416 answers.
  importer::ScopedCleanup close_fd([fd] { ::close(fd); });

  Headers& h = w.Header();
  h.Set("Content-Type", type->second);
  h.Set("X-Content-Type-Options", "nosniff");
  // The year-long immutable cache relies on an asset's name not being reused for different
  // content.
  h.Set("Cache-Control", "public, max-age=31536000, immutable");
  h.Set("Last-Modified", httpDate(st.st_mtime));
  h.Set("Accept-Ranges", "bytes");
  // The headers set above go out with the 304 too; a file changed after the given date falls
  // through to a full or ranged answer.
  if (auto since = parseHTTPDate(r.header.Get("If-Modified-Since"));
      since && st.st_mtime <= *since) {
    w.WriteHeader(304);
    return;
  }
  const int64_t size = st.st_size;
  std::pair<int64_t, int64_t> range{0, size};
  int status = 200;
  if (const std::string rh = r.header.Get("Range"); !rh.empty()) {
    auto parsed = parseRange(rh, size);
    if (!parsed) {
      // The 416 carries the file size so the client can ask again for a range that fits.
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      writeError(w, 416, "requested range not satisfiable");
      return;
    }
    // Any single range answers 206, even one covering the whole file; only a multi-range header,
    // already turned into the whole file, is served as a plain 200.
    if (*parsed != std::pair<int64_t, int64_t>{0, size} || rh.find(',') == std::string::npos) {
      range = *parsed;
      status = 206;
      // The header's end is inclusive, hence second - 1: {100, 200} of 1000 bytes is sent as
      // "bytes 100-199/1000".
      h.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                 std::to_string(range.second - 1) + "/" + std::to_string(size));
    }
  }
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET but no body.
  if (r.method == "HEAD") return;
  char buf[64 * 1024];
  int64_t off = range.first;
  while (off < range.second) {
    // Reads at most 64 KiB at a time; a {100, 200} range needs one read of 100 bytes.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, range.second - off));
    // pread takes the offset itself, so the descriptor's file position is never moved.
    ssize_t n = ::pread(fd, buf, want, off);
    if (n < 0 && errno == EINTR) continue;
    // A read error or an early end of file, as when the file shrinks, comes after the status is
    // already sent, so w.Break() is called instead of an error answer.
    if (n <= 0) {
      w.Break();
      return;
    }
    // A false from Write stops sending; the remaining bytes are not read.
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    off += n;
  }
}

}  // namespace quorlant::server
