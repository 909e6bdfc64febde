// The shared PostgreSQL schema (five tables) and its forward-only
// migrations. Every machine that pushes and every read-only server use it;
// statements name tables unqualified, relying on the connection's search
// path (see Open).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "postgres/pool.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::postgres {

// The version a schema has once EnsureSchema has run.
constexpr int kSchemaVersion = 5;

// Creates the schema and its tables when missing and applies every
// migration newer than the recorded version, recording each as it
// succeeds. On a current schema it only checks, changing nothing.
util::Error EnsureSchema(const util::Context& ctx, Pool& pool, const std::string& schema);

// Probes that the columns the read-only store reads exist; the first
// missing group ends the check with its own text.
util::Error CheckSchemaCompat(const util::Context& ctx, Pool& pool);

// Used inside the package (and by its tests).

// The recorded schema_version, 0 when none.
util::Result<int> readSchemaVersion(const util::Context& ctx, Pool& pool);
util::Error writeSchemaVersion(const util::Context& ctx, Pool& pool, int version);

// One ALTER statement and what it does, for error texts.
struct Alter {
  std::string sql;
  std::string description;
};
// Runs the statements in order; the first failure ends the run as
// "<description>: <cause>".
util::Error runAlters(const util::Context& ctx, Pool& pool, const std::vector<Alter>& alters);

// One step of the schema: its ALTER statements, or a routine of its own.
struct Migration {
  int number;
  const char* name;
  std::vector<Alter> alters;
  util::Error (*run)(const util::Context& ctx, Pool& pool) = nullptr;
};
// The migrations in ascending order.
const std::vector<Migration>& migrations();

}  // namespace quorlant::postgres
