// Test helper: a local archive whose sessions reach a fresh schema of the
// test server through the real push, and the read-only store opened on that
// schema. Header-only; for *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "postgres/pg_testing.h"
#include "postgres/push.h"
#include "postgres/store.h"

namespace quorlant::postgres::testing {

class PgStoreTest : public PgTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgTest::SetUp());
    schema_ = FreshSchema();
    admin_ = AdminPool(schema_);
    auto local = db::DB::Open(dir_ / "sessions.db");
    ASSERT_TRUE(local.ok()) << local.error().message();
    local_ = std::move(*local);
    auto sync = Sync::New(server_->URL(), schema_, local_.get(), "alpha", false, "", "");
    ASSERT_TRUE(sync.ok()) << sync.error().message();
    sync_ = std::move(*sync);
    ASSERT_TRUE(sync_->EnsureSchema(Ctx()).ok());
    auto store = Store::NewStore(server_->URL(), schema_, false);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }

  static const util::Context& Ctx() {
    static const util::Context ctx = util::Context::Background();
    return ctx;
  }

  // A session with a start and an end, as a parser would store it.
  static store::Session NewSession(const std::string& id) {
    store::Session s;
    s.ID = id;
    s.Project = "proj";
    s.Machine = "local";
    s.Agent = "claude";
    s.FirstMessage = "opening of " + id;
    s.StartedAt = "2024-05-01T09:00:00Z";
    s.EndedAt = "2024-05-01T10:00:00Z";
    s.UserMessageCount = 1;
    return s;
  }

  // Plain alternating user/assistant messages "message <ordinal>".
  static std::vector<store::Message> NewMessages(const std::string& id, int n) {
    std::vector<store::Message> out;
    for (int i = 0; i < n; ++i) {
      store::Message m;
      m.SessionID = id;
      m.Ordinal = i;
      m.Role = i % 2 == 0 ? "user" : "assistant";
      m.Content = "message " + std::to_string(i);
      m.ContentLength = static_cast<int>(m.Content.size());
      m.Timestamp = "2024-05-01T09:00:00Z";
      out.push_back(std::move(m));
    }
    return out;
  }

  // Stores the session with its messages in the local archive (the message
  // count taken from the list); Push() sends it.
  void Seed(store::Session s, const std::vector<store::Message>& msgs) {
    s.MessageCount = static_cast<int>(msgs.size());
    ASSERT_TRUE(local_->UpsertSession(s).ok());
    if (!msgs.empty()) {
      util::Error err = local_->InsertMessages(msgs);
      ASSERT_TRUE(err.ok()) << err.message();
    }
  }

  // A full push of the local archive into the schema.
  void Push() {
    auto r = sync_->Push(Ctx(), true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->Errors, 0);
  }

  platform::testing::TempDir dir_;
  std::string schema_;
  std::unique_ptr<Pool> admin_;  // for fixtures the push cannot write
  std::unique_ptr<db::DB> local_;
  std::unique_ptr<Sync> sync_;
  std::unique_ptr<Store> store_;
};

}  // namespace quorlant::postgres::testing
