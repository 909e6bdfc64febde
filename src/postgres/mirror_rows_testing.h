// Test helper: rows written straight into the mirror's tables, for the
// shapes a push of today never writes but a shared database may hold (rows
// of other machines, trashed sessions, missing times) and for exact
// timestamps; and a store without a reachable database. Header-only; for
// *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "postgres/pool.h"
#include "postgres/store.h"

namespace quorlant::postgres::testing {

// One sessions row; times are timestamptz literals, nullopt is NULL.
struct MirrorSession {
  std::string id;
  std::string project = "proj";
  std::string machine = "m1";
  std::string agent = "claude";
  std::optional<std::string> first_message = "hello";
  std::optional<std::string> display_name;
  std::optional<std::string> created_at = "2024-05-01T08:00:00Z";
  std::optional<std::string> started_at = "2024-05-01T09:00:00Z";
  std::optional<std::string> ended_at = "2024-05-01T10:00:00Z";
  std::optional<std::string> deleted_at;
  int message_count = 4;
  int user_message_count = 2;
  std::optional<std::string> parent;
  std::string relationship;
  bool is_automated = false;
  int total_output_tokens = 0;
  bool has_total_output_tokens = false;
};

inline void InsertSession(Pool& pool, const MirrorSession& s) {
  auto flag = [](bool b) -> std::optional<std::string> { return b ? "true" : "false"; };
  util::Error err = pool.Exec(
      util::Context::Background(),
      "INSERT INTO sessions (id, project, machine, agent, first_message, display_name, "
      "created_at, started_at, ended_at, deleted_at, message_count, user_message_count, "
      "parent_session_id, relationship_type, is_automated, total_output_tokens, "
      "has_total_output_tokens) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
      "$14, $15, $16, $17)",
      {s.id, s.project, s.machine, s.agent, s.first_message, s.display_name, s.created_at,
       s.started_at, s.ended_at, s.deleted_at, std::to_string(s.message_count),
       std::to_string(s.user_message_count), s.parent, s.relationship, flag(s.is_automated),
       std::to_string(s.total_output_tokens), flag(s.has_total_output_tokens)});
  ASSERT_TRUE(err.ok()) << s.id << ": " << err.message();
}

// One messages row of an existing session.
struct MirrorMessage {
  int ordinal = 0;
  std::string role = "user";
  std::string content = "text";
  std::optional<std::string> timestamp;
  bool is_system = false;
};

inline void InsertMessage(Pool& pool, const std::string& session_id, const MirrorMessage& m) {
  util::Error err =
      pool.Exec(util::Context::Background(),
                "INSERT INTO messages (session_id, ordinal, role, content, timestamp, is_system) "
                "VALUES ($1, $2, $3, $4, $5, $6)",
                {session_id, std::to_string(m.ordinal), m.role, m.content, m.timestamp,
                 m.is_system ? "true" : "false"});
  ASSERT_TRUE(err.ok()) << session_id << "/" << m.ordinal << ": " << err.message();
}

// A store whose database cannot be reached (nothing listens on port 1): a
// statement sent through it fails with a connection error.
inline std::unique_ptr<Store> UnreachableStore() {
  return std::make_unique<Store>(
      std::make_unique<Pool>("host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2"));
}

}  // namespace quorlant::postgres::testing
