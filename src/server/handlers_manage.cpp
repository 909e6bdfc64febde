// Session management: rename, trash (soft delete, restore, permanent
// delete, empty), stars and pinned messages.
//
// Limits: a request body over the reader's limit (32 MiB) answers 413
// "request body too large"; a display name over 1,024 characters (Unicode
// code points) answers 400 "display name too long".
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store/json.h"
#include "store/store.h"
#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"

namespace quorlant::server {

namespace {

using nlohmann::ordered_json;

// A name is for a list entry and a title; far longer text is a mistake or
// an attempt to bloat the archive and every page that lists the session.
constexpr size_t kMaxDisplayNameChars = 1024;

// Outcomes of decodeBody. kTooLarge is kept apart from kInvalid so that handlers can answer 413
// instead of 400. Each handler decides what kEmpty means: rename and bulk star refuse it, and pin
// takes it as no note.
enum class BodyKind { kValue, kEmpty, kInvalid, kTooLarge };

// The first JSON value of the body; anything after it is ignored. A body of
// nothing but white space is kEmpty.
BodyKind decodeBody(const Request& r, nlohmann::json* out) {
  // Any read failure other than the size limit becomes kInvalid, so it answers the same 400 as
  // malformed JSON.
  auto body = r.ReadBody();
  if (!body.ok()) {
    return body.error().Is(ErrBodyTooLarge) ? BodyKind::kTooLarge : BodyKind::kInvalid;
  }
  // A blank body such as "" or "  " is caught here, before the parser sees it and throws.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return BodyKind::kEmpty;
  // The stream operator reads one complete value and leaves the rest of the stream unread. That is
  // how a body like {"display_name":null} trailing is accepted.
  std::istringstream in(*body);
  try {
    in >> *out;
  } catch (const nlohmann::json::exception&) {
    // Text that is not blank but does not parse, such as "{bad" or a truncated "{\"note\":", ends
    // up here.
    return BodyKind::kInvalid;
  }
  return BodyKind::kValue;
}

// The optional text field `key` of a request object. A null body or field
// gives no text; a body that is not an object, or a field that is not a
// text, fails.
bool optionalTextField(const nlohmann::json& body, const char* key,
                       std::optional<std::string>* out) {
  // A body that is the literal null counts as having no field. For example, rename with body
  // "null" clears the name.
  if (body.is_null()) return true;
  if (!body.is_object()) return false;
  auto it = body.find(key);
  // A missing key and an explicit null are treated alike, and *out is left untouched. Callers
  // therefore start with an empty optional.
  if (it == body.end() || it->is_null()) return true;
  // Fails for {"display_name":5}, and fails at the check above for a top-level array or string.
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// True after answering 413 for a body over the size limit.
bool answeredTooLarge(ResponseWriter& w, BodyKind kind) {
  // Callers run this check before any other validation, so an oversized body never turns into a
  // 400.
  if (kind != BodyKind::kTooLarge) return false;
  writeError(w, 413, "request body too large");
  return true;
}

// Code points of valid UTF-8 text (the JSON reader accepts no other).
size_t utf8Length(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so each code point is counted
  // once, by its lead byte. For example, "é" is two bytes but counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A {messageId} path value: a signed 64-bit decimal integer.
std::optional<int64_t> messageIDParam(ResponseWriter& w, const Request& r) {
  // An empty result means the request has already been answered, and callers return without
  // writing.
  return int64PathValue(w, r, "messageId", "invalid message id");
}

}  // namespace

// The session is looked up before the body is read. An unknown id, or one the lookup does not find
// because it is trashed, answers 404 even when the body is malformed.
void Server::handleRenameSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto found = db->GetSession(r.ctx, *id);
  if (!found.ok()) return writeStoreError(w, found.error(), "rename session lookup");
  if (!*found) {
    writeError(w, 404, "session not found");
    return;
  }
  nlohmann::json body;
  std::optional<std::string> name;
  const BodyKind kind = decodeBody(r, &body);
  if (answeredTooLarge(w, kind)) return;
  if (kind != BodyKind::kValue || !optionalTextField(body, "display_name", &name)) {
    writeError(w, 400, "invalid JSON body");
    return;
  }
  // An empty string clears the name, just as null or an absent key does. Other text is stored as
  // given, with no trimming, so " Build fix " keeps its spaces.
  if (name && name->empty()) name.reset();
  // The limit is counted in code points, not bytes. 1,024 copies of "é" (2,048 bytes) pass; one
  // more character fails, and the stored name is left unchanged.
  if (name && utf8Length(*name) > kMaxDisplayNameChars) {
    writeError(w, 400, "display name too long");
    return;
  }
  // When name is empty, the store clears the name, and the readback below then omits display_name.
  if (util::Error err = db->RenameSession(*id, name); err) {
    return writeStoreError(w, err, "rename session");
  }
  // The session is read back so the response shows what the store now holds. If it has vanished
  // since the rename, the answer is 404.
  auto after = db->GetSession(r.ctx, *id);
  if (!after.ok()) return writeStoreError(w, after.error(), "rename session readback");
  if (!*after) {
    writeError(w, 404, "session not found");
    return;
  }
  writeJSON(w, 200, ordered_json(**after));
}

void Server::handleDeleteSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  // This lookup still finds a trashed session, so deleting twice answers 204. The tests show that
  // the first deletion time is kept.
  auto found = db->GetSessionFull(r.ctx, *id);
  if (!found.ok()) return writeStoreError(w, found.error(), "delete session lookup");
  if (!*found) {
    writeError(w, 404, "session not found");
    return;
  }
  if (util::Error err = db->SoftDeleteSession(*id); err) {
    return writeStoreError(w, err, "soft delete session");
  }
  w.WriteHeader(204);
}

void Server::handleRestoreSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  // The store returns a count of restored sessions. Zero covers both an unknown id and a session
  // that is not in the trash, hence the combined message.
  auto n = db->RestoreSession(*id);
  if (!n.ok()) return writeStoreError(w, n.error(), "restore session");
  if (*n == 0) {
    writeError(w, 404, "session not found or not in trash");
    return;
  }
  w.WriteHeader(204);
}

void Server::handlePermanentDeleteSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  // Only a trashed session is removed. Zero removed answers 409 whether the id is unknown or the
  // session is live.
  auto n = db->DeleteSessionIfTrashed(*id);
  if (!n.ok()) return writeStoreError(w, n.error(), "permanent delete session");
  if (*n == 0) {
    writeError(w, 409, "session not found or not in trash");
    return;
  }
  w.WriteHeader(204);
}

void Server::handleListTrash(ResponseWriter& w, Request& r) {
  auto sessions = db->ListTrashedSessions(r.ctx);
  if (!sessions.ok()) return writeStoreError(w, sessions.error(), "list trashed sessions");
  // The array is created up front so that an empty trash answers {"sessions":[]}.
  ordered_json out = ordered_json::object();
  out["sessions"] = ordered_json::array();
  for (const store::Session& s : *sessions) out["sessions"].push_back(s);
  writeJSON(w, 200, out);
}

void Server::handleEmptyTrash(ResponseWriter& w, Request& r) {
  // The count is the number of sessions removed, for example {"deleted":2} and then {"deleted":0}
  // on a second call.
  auto n = db->EmptyTrash();
  if (!n.ok()) return writeStoreError(w, n.error(), "empty trash");
  ordered_json out = ordered_json::object();
  out["deleted"] = *n;
  writeJSON(w, 200, out);
}

void Server::handleStarSession(ResponseWriter& w, Request& r) {
  // A missing id gets its own 400 message before sessionIDParam parses the value.
  if (r.PathValue("id").empty()) {
    writeError(w, 400, "missing session id");
    return;
  }
  auto id = sessionIDParam(w, r);
  if (!id) return;
  // The result reports whether the session exists. Starring twice, or starring a trashed session,
  // still answers 204.
  auto exists = db->StarSession(*id);
  if (!exists.ok()) return writeStoreError(w, exists.error(), "star session");
  if (!*exists) {
    writeError(w, 404, "session not found");
    return;
  }
  w.WriteHeader(204);
}

void Server::handleUnstarSession(ResponseWriter& w, Request& r) {
  if (r.PathValue("id").empty()) {
    writeError(w, 400, "missing session id");
    return;
  }
  auto id = sessionIDParam(w, r);
  if (!id) return;
  // There is no existence check, so unstarring an unknown or an unstarred session answers 204.
  if (util::Error err = db->UnstarSession(*id); err) {
    return writeStoreError(w, err, "unstar session");
  }
  w.WriteHeader(204);
}

void Server::handleListStarred(ResponseWriter& w, Request& r) {
  auto ids = db->ListStarredSessionIDs(r.ctx);
  if (!ids.ok()) return writeStoreError(w, ids.error(), "list starred");
  ordered_json out = ordered_json::object();
  out["session_ids"] = ordered_json::array();
  for (const std::string& id : *ids) out["session_ids"].push_back(id);
  writeJSON(w, 200, out);
}

void Server::handleBulkStar(ResponseWriter& w, Request& r) {
  nlohmann::json body;
  std::vector<std::string> ids;
  const BodyKind kind = decodeBody(r, &body);
  if (answeredTooLarge(w, kind)) return;
  // The body must be the literal null or an object. A blank body (kEmpty) fails here.
  bool ok = kind == BodyKind::kValue && (body.is_null() || body.is_object());
  if (ok && body.is_object()) {
    auto it = body.find("session_ids");
    // A missing or null session_ids means no ids at all.
    if (it != body.end() && !it->is_null()) {
      ok = it->is_array();
      // The loop stops at the first element that is not a string. Ids gathered so far are dropped,
      // because the request then answers 400 before any store call.
      for (size_t i = 0; ok && i < it->size(); i++) {
        ok = (*it)[i].is_string();
        if (ok) ids.push_back((*it)[i].get<std::string>());
      }
    }
  }
  if (!ok) {
    writeError(w, 400, "invalid request body");
    return;
  }
  // With nothing to star, the handler answers 204 without touching the store.
  if (ids.empty()) {
    w.WriteHeader(204);
    return;
  }
  // Unknown ids do not fail the call: the tests star ["b","nope","a"], get 204, and afterwards
  // list only real sessions.
  if (util::Error err = db->BulkStarSessions(ids); err) {
    return writeStoreError(w, err, "bulk star");
  }
  w.WriteHeader(204);
}

void Server::handlePinMessage(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto messageID = messageIDParam(w, r);
  if (!messageID) return;
  nlohmann::json body;
  std::optional<std::string> note;
  const BodyKind kind = decodeBody(r, &body);
  if (answeredTooLarge(w, kind)) return;
  // Unlike rename, a blank body is accepted and means no note. Only a decoded value must pass the
  // field check.
  if (kind == BodyKind::kInvalid ||
      (kind == BodyKind::kValue && !optionalTextField(body, "note", &note))) {
    writeError(w, 400, "invalid JSON body");
    return;
  }
  // The store returns the pin's id, and 0 means the message is not in this session. Pinning the
  // same message again returns the same id with the new note.
  auto pinID = db->PinMessage(*id, *messageID, note);
  if (!pinID.ok()) return writeStoreError(w, pinID.error(), "pin message");
  if (*pinID == 0) {
    writeError(w, 400, "message does not belong to this session");
    return;
  }
  ordered_json out = ordered_json::object();
  out["id"] = *pinID;
  writeJSON(w, 201, out);
}

void Server::handleUnpinMessage(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto messageID = messageIDParam(w, r);
  if (!messageID) return;
  if (util::Error err = db->UnpinMessage(*id, *messageID); err) {
    return writeStoreError(w, err, "unpin message");
  }
  w.WriteHeader(204);
}

void Server::handleListPins(ResponseWriter& w, Request& r) {
  // The tests show that entries in this list also carry the message's content and ordinal, which
  // the per-session list lacks.
  auto pins = db->ListPinnedMessages(r.ctx, "");
  if (!pins.ok()) return writeStoreError(w, pins.error(), "list pins");
  ordered_json out = ordered_json::object();
  out["pins"] = ordered_json::array();
  for (const store::PinnedMessage& p : *pins) out["pins"].push_back(p);
  writeJSON(w, 200, out);
}

void Server::handleListSessionPins(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  // An unknown session yields an empty list with 200, not 404.
  auto pins = db->ListPinnedMessages(r.ctx, *id);
  if (!pins.ok()) return writeStoreError(w, pins.error(), "list session pins");
  ordered_json out = ordered_json::object();
  out["pins"] = ordered_json::array();
  for (const store::PinnedMessage& p : *pins) out["pins"].push_back(p);
  writeJSON(w, 200, out);
}

}  // namespace quorlant::server
