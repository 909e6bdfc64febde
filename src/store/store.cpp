#include "store/store.h"

namespace quorlant::store {

const util::Error ErrReadOnly = util::Error::Sentinel("not available in remote mode");
const util::Error ErrInvalidCursor = util::Error::Sentinel("invalid cursor");
const util::Error ErrSessionExcluded = util::Error::Sentinel("session excluded");
const util::Error ErrInvalidSearchQuery = util::Error::Sentinel("invalid search query");

}  // namespace quorlant::store
