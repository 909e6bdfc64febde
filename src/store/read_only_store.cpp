/*
 * Each write of ReadOnlyStore returns ErrReadOnly at once, so a mutation on this store fails and
 * never reaches the database. Parameters are left unnamed because no body reads them.
 */
#include "store/read_only_store.h"

namespace quorlant::store {

using util::Error;
using util::Result;

Error ReadOnlyStore::BulkStarSessions(const std::vector<std::string>&) { return ErrReadOnly; }
Error ReadOnlyStore::DeleteInsight(int64_t) { return ErrReadOnly; }
// Methods that return a Result hand back the same ErrReadOnly, which converts to the Result type,
// so callers get an error and no id, count or flag.
Result<int64_t> ReadOnlyStore::DeleteSessionIfTrashed(const std::string&) { return ErrReadOnly; }
Result<int> ReadOnlyStore::EmptyTrash() { return ErrReadOnly; }
Result<int64_t> ReadOnlyStore::InsertInsight(const Insight&) { return ErrReadOnly; }
// No pin is made, so no pin id comes back; the note is ignored like every other argument.
Result<int64_t> ReadOnlyStore::PinMessage(const std::string&, int64_t,
                                          const std::optional<std::string>&) {
  return ErrReadOnly;
}
Error ReadOnlyStore::RenameSession(const std::string&, const std::optional<std::string>&) {
  return ErrReadOnly;
}
Error ReadOnlyStore::ReplaceSessionMessages(const std::string&, const std::vector<Message>&) {
  return ErrReadOnly;
}
Result<int64_t> ReadOnlyStore::RestoreSession(const std::string&) { return ErrReadOnly; }
Error ReadOnlyStore::SoftDeleteSession(const std::string&) { return ErrReadOnly; }
Result<bool> ReadOnlyStore::StarSession(const std::string&) { return ErrReadOnly; }
Error ReadOnlyStore::UnpinMessage(const std::string&, int64_t) { return ErrReadOnly; }
Error ReadOnlyStore::UnstarSession(const std::string&) { return ErrReadOnly; }
Error ReadOnlyStore::UpsertSession(const Session&) { return ErrReadOnly; }

}  // namespace quorlant::store
