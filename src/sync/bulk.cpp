// The bulk load of an empty archive: the first pass into a new archive and
// the pass of a full resync store every row without the full-text and
// secondary indexes and build those once at the end.
#include "sync/engine.h"
#include "util/log.h"

namespace quorlant::sync {

using util::Error;

void Engine::beginBulkLoad() {
  util::Result<bool> begun = db_->BeginBulkLoad();
  if (!begun.ok()) {
    util::Logf("bulk load: %s; writing row by row", begun.error().message().c_str());
    return;
  }
  if (*begun) bulkLoad_ = db_.get();
}

Error Engine::finishBulkLoad() {
  if (bulkLoad_ == nullptr) return Error();
  if (Error err = bulkLoad_->FinishBulkLoad()) return err;
  bulkLoad_ = nullptr;
  return Error();
}

void Engine::retryBulkLoad() {
  if (Error err = finishBulkLoad()) {
    util::Logf("warning: search index not built: %s", err.message().c_str());
  }
}

}  // namespace quorlant::sync
