/*
 * Defines the store's sentinel errors and the default StreamMessages, which fetches the whole page
 * with GetMessages and then hands the messages out one by one.
 */
#include "store/store.h"

namespace quorlant::store {

const util::Error ErrReadOnly = util::Error::Sentinel("not available in remote mode");
const util::Error ErrInvalidCursor = util::Error::Sentinel("invalid cursor");
const util::Error ErrSessionExcluded = util::Error::Sentinel("session excluded");
const util::Error ErrInvalidSearchQuery = util::Error::Sentinel("invalid search query");

util::Error Store::StreamMessages(const util::Context& ctx, const std::string& session_id,
                                  int from, int limit, bool ascending,
                                  const std::function<util::Error(const Message&)>& each) {
  // A failure of GetMessages is returned before `each` is ever called; the first error from `each`
  // ends the loop and is returned.
  util::Result<std::vector<Message>> msgs = GetMessages(ctx, session_id, from, limit, ascending);
  if (!msgs.ok()) return msgs.error();
  for (const Message& m : *msgs) {
    if (util::Error err = each(m)) return err;
  }
  return util::Error();
}

}  // namespace quorlant::store
