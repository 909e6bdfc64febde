// The archive's schema scripts (internal to package db).
#pragma once

#include <string>
#include <vector>

namespace quorlant::db {

// Creates every table, trigger and index that is missing.
const std::string& SchemaScript();
// The partial index search reads; created after the column migrations,
// since its condition names columns older files lack.
const std::string& SearchableIndexScript();
// The covering indexes of the analytics reads; created after the column
// migrations for the same reason.
const std::string& AnalyticsIndexScript();
// Every secondary index, the searchable and analytics ones included (for a
// migrated file).
const std::string& SecondaryIndexScript();
// The secondary indexes a bulk load drops and SecondaryIndexScript creates
// again: all but those the load's own lookups need.
const std::vector<std::string>& DeferredIndexNames();
// The deletion-queue table alone (older files may lack it).
extern const char* const kDeletionQueueTable;

}  // namespace quorlant::db
