// The archive's schema scripts (internal to package db).
#pragma once

#include <string>

namespace quorlant::db {

// Creates every table, trigger and index that is missing.
const std::string& SchemaScript();
// The deletion-queue table alone (older files may lack it).
extern const char* const kDeletionQueueTable;

}  // namespace quorlant::db
