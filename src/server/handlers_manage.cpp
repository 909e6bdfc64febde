// Session management: rename, trash (soft delete, restore, permanent
// delete, empty), stars and pinned messages. Store failures other than the
// read-only refusal and the request's own context are logged and answered
// with a generic 500, never with the store's text.
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>

#include "db/json.h"
#include "db/store.h"
#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"
#include "util/log.h"

namespace quorlant::server {

namespace {

using nlohmann::ordered_json;

void internalError(ResponseWriter& w, const char* what, const util::Error& err) {
  util::Logf("%s: %s", what, err.message().c_str());
  writeError(w, 500, "internal error");
}

// A store error of a lookup that runs under the request's context.
void lookupError(ResponseWriter& w, const char* what, const util::Error& err) {
  if (handleContextError(w, err)) return;
  internalError(w, what, err);
}

// A store error of a write.
void writeFailure(ResponseWriter& w, const char* what, const util::Error& err) {
  if (handleReadOnly(w, err)) return;
  internalError(w, what, err);
}

enum class BodyKind { kValue, kEmpty, kInvalid };

// The first JSON value of the body; anything after it is ignored. A body of
// nothing but white space is kEmpty.
BodyKind decodeBody(const Request& r, nlohmann::json* out) {
  auto body = r.ReadBody();
  if (!body.ok()) return BodyKind::kInvalid;
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return BodyKind::kEmpty;
  std::istringstream in(*body);
  try {
    in >> *out;
  } catch (const nlohmann::json::exception&) {
    return BodyKind::kInvalid;
  }
  return BodyKind::kValue;
}

// The optional text field `key` of a request object. A null body or field
// gives no text; a body that is not an object, or a field that is not a
// text, fails.
bool optionalTextField(const nlohmann::json& body, const char* key,
                       std::optional<std::string>* out) {
  if (body.is_null()) return true;
  if (!body.is_object()) return false;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A {messageId} path value: a signed 64-bit decimal integer.
std::optional<int64_t> messageIDParam(ResponseWriter& w, const Request& r) {
  const std::string text = r.PathValue("messageId");
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (text.front() == '+' && digits.front() == '-')) {
    writeError(w, 400, "invalid message id");
    return std::nullopt;
  }
  return v;
}

}  // namespace

void Server::handleRenameSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto found = db->GetSession(r.ctx, *id);
  if (!found.ok()) return lookupError(w, "rename session lookup", found.error());
  if (!*found) {
    writeError(w, 404, "session not found");
    return;
  }
  nlohmann::json body;
  std::optional<std::string> name;
  if (decodeBody(r, &body) != BodyKind::kValue || !optionalTextField(body, "display_name", &name)) {
    writeError(w, 400, "invalid JSON body");
    return;
  }
  if (name && name->empty()) name.reset();
  if (util::Error err = db->RenameSession(*id, name); err) {
    return writeFailure(w, "rename session", err);
  }
  auto after = db->GetSession(r.ctx, *id);
  if (!after.ok()) return lookupError(w, "rename session readback", after.error());
  if (!*after) {
    writeError(w, 404, "session not found");
    return;
  }
  writeJSON(w, 200, ordered_json(**after));
}

void Server::handleDeleteSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto found = db->GetSessionFull(r.ctx, *id);
  if (!found.ok()) return lookupError(w, "delete session lookup", found.error());
  if (!*found) {
    writeError(w, 404, "session not found");
    return;
  }
  if (util::Error err = db->SoftDeleteSession(*id); err) {
    return writeFailure(w, "soft delete session", err);
  }
  w.WriteHeader(204);
}

void Server::handleRestoreSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto n = db->RestoreSession(*id);
  if (!n.ok()) return writeFailure(w, "restore session", n.error());
  if (*n == 0) {
    writeError(w, 404, "session not found or not in trash");
    return;
  }
  w.WriteHeader(204);
}

void Server::handlePermanentDeleteSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto n = db->DeleteSessionIfTrashed(*id);
  if (!n.ok()) return writeFailure(w, "permanent delete session", n.error());
  if (*n == 0) {
    writeError(w, 409, "session not found or not in trash");
    return;
  }
  w.WriteHeader(204);
}

void Server::handleListTrash(ResponseWriter& w, Request& r) {
  auto sessions = db->ListTrashedSessions(r.ctx);
  if (!sessions.ok()) return lookupError(w, "list trashed sessions", sessions.error());
  ordered_json out = ordered_json::object();
  out["sessions"] = ordered_json::array();
  for (const db::Session& s : *sessions) out["sessions"].push_back(s);
  writeJSON(w, 200, out);
}

void Server::handleEmptyTrash(ResponseWriter& w, Request& r) {
  auto n = db->EmptyTrash();
  if (!n.ok()) return writeFailure(w, "empty trash", n.error());
  ordered_json out = ordered_json::object();
  out["deleted"] = *n;
  writeJSON(w, 200, out);
}

void Server::handleStarSession(ResponseWriter& w, Request& r) {
  if (r.PathValue("id").empty()) {
    writeError(w, 400, "missing session id");
    return;
  }
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto exists = db->StarSession(*id);
  if (!exists.ok()) return writeFailure(w, "star session", exists.error());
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
  if (util::Error err = db->UnstarSession(*id); err) {
    return writeFailure(w, "unstar session", err);
  }
  w.WriteHeader(204);
}

void Server::handleListStarred(ResponseWriter& w, Request& r) {
  auto ids = db->ListStarredSessionIDs(r.ctx);
  if (!ids.ok()) return lookupError(w, "list starred", ids.error());
  ordered_json out = ordered_json::object();
  out["session_ids"] = ordered_json::array();
  for (const std::string& id : *ids) out["session_ids"].push_back(id);
  writeJSON(w, 200, out);
}

void Server::handleBulkStar(ResponseWriter& w, Request& r) {
  nlohmann::json body;
  std::vector<std::string> ids;
  bool ok = decodeBody(r, &body) == BodyKind::kValue && (body.is_null() || body.is_object());
  if (ok && body.is_object()) {
    auto it = body.find("session_ids");
    if (it != body.end() && !it->is_null()) {
      ok = it->is_array();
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
  if (ids.empty()) {
    w.WriteHeader(204);
    return;
  }
  if (util::Error err = db->BulkStarSessions(ids); err) {
    return writeFailure(w, "bulk star", err);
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
  if (kind == BodyKind::kInvalid ||
      (kind == BodyKind::kValue && !optionalTextField(body, "note", &note))) {
    writeError(w, 400, "invalid JSON body");
    return;
  }
  auto pinID = db->PinMessage(*id, *messageID, note);
  if (!pinID.ok()) return writeFailure(w, "pin message", pinID.error());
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
    return writeFailure(w, "unpin message", err);
  }
  w.WriteHeader(204);
}

void Server::handleListPins(ResponseWriter& w, Request& r) {
  auto pins = db->ListPinnedMessages(r.ctx, "");
  if (!pins.ok()) return lookupError(w, "list pins", pins.error());
  ordered_json out = ordered_json::object();
  out["pins"] = ordered_json::array();
  for (const db::PinnedMessage& p : *pins) out["pins"].push_back(p);
  writeJSON(w, 200, out);
}

void Server::handleListSessionPins(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto pins = db->ListPinnedMessages(r.ctx, *id);
  if (!pins.ok()) return lookupError(w, "list session pins", pins.error());
  ordered_json out = ordered_json::object();
  out["pins"] = ordered_json::array();
  for (const db::PinnedMessage& p : *pins) out["pins"].push_back(p);
  writeJSON(w, 200, out);
}

}  // namespace quorlant::server
