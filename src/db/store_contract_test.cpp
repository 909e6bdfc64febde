// The Store contract run against the local archive.
#include "store/store_contract.h"

#include "db/db.h"
#include "db/test_util.h"

namespace quorlant::db {
namespace {

using store::StoreContractTest;
using store::StoreFactory;
using store::StoreFactoryName;
using store::StoreHarness;

StoreHarness LocalArchive() {
  auto dir = std::make_shared<dbtest::TempDir>();
  std::unique_ptr<DB> db = dbtest::MustOpen(*dir / "sessions.db");
  if (!db) return {};
  DB* raw = db.release();
  // The store owns its directory: both go when the last reference does.
  std::shared_ptr<DB> store(raw, [dir](DB* d) { delete d; });
  StoreHarness h;
  h.store = store;
  h.seed = [store](const Session& s, const std::vector<Message>& msgs) {
    if (util::Error err = store->UpsertSession(s)) return err;
    return store->ReplaceSessionMessages(s.ID, msgs);
  };
  return h;
}

INSTANTIATE_TEST_SUITE_P(Local, StoreContractTest,
                         ::testing::Values(StoreFactory{"sqlite", LocalArchive}), StoreFactoryName);

}  // namespace
}  // namespace quorlant::db
