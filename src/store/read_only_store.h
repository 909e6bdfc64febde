// ReadOnlyStore: the base of a Store that only reads (the PostgreSQL
// mirror's). It answers every write with ErrReadOnly, changing nothing and
// looking at no argument, and ReadOnly() with true; a subclass implements
// the reads.
#pragma once

#include "store/store.h"

namespace quorlant::store {

class ReadOnlyStore : public Store {
 public:
  util::Error BulkStarSessions(const std::vector<std::string>& session_ids) final;
  util::Error DeleteInsight(int64_t id) final;
  util::Result<int64_t> DeleteSessionIfTrashed(const std::string& id) final;
  util::Result<int> EmptyTrash() final;
  util::Result<int64_t> InsertInsight(const Insight& insight) final;
  util::Result<int64_t> PinMessage(const std::string& session_id, int64_t message_id,
                                   const std::optional<std::string>& note) final;
  util::Error RenameSession(const std::string& id,
                            const std::optional<std::string>& display_name) final;
  util::Error ReplaceSessionMessages(const std::string& session_id,
                                     const std::vector<Message>& msgs) final;
  util::Result<int64_t> RestoreSession(const std::string& id) final;
  util::Error SoftDeleteSession(const std::string& id) final;
  util::Result<bool> StarSession(const std::string& session_id) final;
  util::Error UnpinMessage(const std::string& session_id, int64_t message_id) final;
  util::Error UnstarSession(const std::string& session_id) final;
  util::Error UpsertSession(const Session& s) final;

  bool ReadOnly() final { return true; }
};

}  // namespace quorlant::store
