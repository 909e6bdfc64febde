// A store whose full-text index can be taken down for a large write and
// built again once afterwards; the local archive offers it, stores without
// a local index do not. Bulk writers discover it on a Store at run time.
#pragma once

#include "util/error.h"

namespace quorlant::store {

class FTSSuspender {
 public:
  virtual ~FTSSuspender() = default;
  // Removes the index; message writes then stop maintaining it.
  virtual util::Error DropFTS() = 0;
  // Creates the index again and fills it from every stored message.
  virtual util::Error RebuildFTS() = 0;
};

}  // namespace quorlant::store
