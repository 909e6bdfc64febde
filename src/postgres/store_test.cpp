// What the read-only store answers without its database: refused writes,
// the empty answers of what only a local archive keeps, and its opening.
#include "postgres/store.h"

#include <gtest/gtest.h>

#include "postgres/connect.h"
#include "postgres/mirror_rows_testing.h"
#include "store/store.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::postgres {
namespace {

using testing::UnreachableStore;

// An unreachable store still answers writes, because they are refused before any query is sent.
// Each returns ErrReadOnly, and the text of StarSession's error is checked word for word.
TEST(PgStore, WritesAreRefusedWithoutAStatement) {
  std::unique_ptr<Store> s = UnreachableStore();
  EXPECT_TRUE(s->ReadOnly());
  EXPECT_TRUE(s->HasFTS());
  util::Result<bool> starred = s->StarSession("any id");
  ASSERT_FALSE(starred.ok());
  EXPECT_TRUE(starred.error().Is(store::ErrReadOnly));
  EXPECT_EQ(starred.error().message(), "not available in remote mode");
  // Methods that return a plain error and those that return a result, through .error(), are
  // gathered into one list.
  const std::vector<util::Error> errs = {
      s->UnstarSession("x"),
      s->BulkStarSessions({"x", "y"}),
      s->UnpinMessage("x", 1),
      s->DeleteInsight(1),
      s->RenameSession("x", "name"),
      s->SoftDeleteSession("x"),
      s->UpsertSession(store::Session{}),
      s->ReplaceSessionMessages("x", {}),
      s->PinMessage("x", 1, std::nullopt).error(),
      s->InsertInsight(store::Insight{}).error(),
      s->RestoreSession("x").error(),
      s->DeleteSessionIfTrashed("x").error(),
      s->EmptyTrash().error(),
  };
  for (size_t i = 0; i < errs.size(); ++i) {
    // The index in the message tells which call in the list failed.
    EXPECT_TRUE(errs[i].Is(store::ErrReadOnly)) << i << ": " << errs[i].message();
  }
}

// Reads of what only a local archive keeps succeed and answer empty even with no server.
TEST(PgStore, LocalOnlyFeaturesAnswerEmptyWhileUnreachable) {
  std::unique_ptr<Store> s = UnreachableStore();
  const util::Context ctx = util::Context::Background();
  auto trash = s->ListTrashedSessions(ctx);
  auto files = s->GetProjectFilePaths(ctx);
  auto pins = s->ListPinnedMessages(ctx, "");
  auto stars = s->ListStarredSessionIDs(ctx);
  auto insights = s->ListInsights(ctx, store::InsightFilter{.Type = "daily"});
  auto insight = s->GetInsight(ctx, 7);
  ASSERT_TRUE(trash.ok() && files.ok() && pins.ok() && stars.ok() && insights.ok() && insight.ok());
  EXPECT_TRUE(trash->empty() && files->empty() && pins->empty() && stars->empty() &&
              insights->empty());
  EXPECT_FALSE(insight->has_value());
  // A read that needs the database does fail, which is what makes the
  // answers above worth checking.
  EXPECT_FALSE(s->GetStats(ctx, false, false).ok());
}

// For either schema name, the error text of NewStore equals that of Open called with the same
// arguments.
TEST(PgStore, NewStoreReturnsTheOpenFailureUnchanged) {
  // Port 1 on the loopback address, where the test expects opening to fail.
  const std::string url = "postgres://u@127.0.0.1:1/db?sslmode=disable";
  for (const std::string schema : {"bad\"name", "quorlant"}) {
    SCOPED_TRACE(schema);
    auto opened = Open(url, schema, false);
    auto store = Store::NewStore(url, schema, false);
    ASSERT_FALSE(opened.ok());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message(), opened.error().message());
  }
}

}  // namespace
}  // namespace quorlant::postgres
