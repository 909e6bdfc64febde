// Helpers for the tests of package db (included only by *_test.cpp files).
#pragma once

// Tests build records with designated initializers naming only the fields
// that matter; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/fs_testing.h"

namespace quorlant::db::dbtest {

using TempDir = platform::testing::TempDir;

inline std::unique_ptr<DB> MustOpen(const std::string& path,
                                    const OpenOptions& opts = OpenOptions()) {
  util::Result<std::unique_ptr<DB>> db = DB::Open(path, opts);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

// A test with a fresh archive: db_ is open in dir_ when the test body runs.
// A fixture that adds to SetUp calls ASSERT_NO_FATAL_FAILURE(ArchiveTest::SetUp()) first.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen((dir_ / "sessions.db"));
    ASSERT_TRUE(db_);
  }
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

inline Session MakeSession(const std::string& id, const std::string& project = "proj") {
  Session s;
  s.ID = id;
  s.Project = project;
  s.Machine = "local";
  s.Agent = "claude";
  s.FirstMessage = "hello";
  s.StartedAt = "2024-05-01T09:00:00Z";
  s.EndedAt = "2024-05-01T10:00:00Z";
  s.MessageCount = 2;
  s.UserMessageCount = 1;
  return s;
}

inline Message MakeMessage(const std::string& session_id, int ordinal,
                           const std::string& content = "") {
  Message m;
  m.SessionID = session_id;
  m.Ordinal = ordinal;
  m.Role = ordinal % 2 == 0 ? "user" : "assistant";
  m.Content = content.empty() ? "message number " + std::to_string(ordinal) : content;
  m.ContentLength = static_cast<int>(m.Content.size());
  m.Timestamp = "2024-05-01T09:00:0" + std::to_string(ordinal % 10) + "Z";
  return m;
}

inline std::vector<Message> MakeMessages(const std::string& session_id, int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) out.push_back(MakeMessage(session_id, i));
  return out;
}

// One integer from a read query on the archive's current read pool.
inline int64_t QueryInt(DB& db, const std::string& sql) {
  util::Result<Pool::Lease> lease = db.Reader()->Acquire();
  EXPECT_TRUE(lease.ok()) << lease.error().message();
  if (!lease.ok()) return -1;
  util::Result<Stmt> st = (*lease)->Prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << st.error().message();
  if (!st.ok()) return -1;
  util::Result<bool> row = st->Step();
  EXPECT_TRUE(row.ok()) << row.error().message();
  return row.ok() && *row ? st->Int(0) : -1;
}

// Runs statements on the write connection in one transaction.
inline void MustExec(DB& db, const std::string& sql) {
  util::Error err = db.Update([&](Conn& tx) { return tx.Exec(sql); });
  ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
}

}  // namespace quorlant::db::dbtest
