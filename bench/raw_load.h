// The baseline of a bulk load: the rows of an archive written with raw
// SQLite calls into a fresh file with the same schema, the way a hand-written
// loader would: secondary and full-text indexes dropped first, every row
// inserted with one prepared statement per table in one transaction, the
// indexes created and the full-text index rebuilt once at the end (still in
// that transaction). The connection has the archive's settings.
//
// Header-only (each benchmark is one executable).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"

namespace quorlant::bench {

// Every row of the tables a sync fills, read from an archive.
class ArchiveRows {
 public:
  // False with *err set when the archive cannot be read.
  bool Read(const std::string& path, std::string* err) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      *err = sqlite3_errmsg(db);
      sqlite3_close(db);
      return false;
    }
    // Parents first, so that the foreign keys hold while they go in.
    for (const char* name : {"sessions", "messages", "tool_calls", "tool_result_events"}) {
      Table t;
      t.name = name;
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, ("SELECT * FROM " + t.name + " ORDER BY rowid").c_str(), -1, &st,
                             nullptr) != SQLITE_OK) {
        *err = sqlite3_errmsg(db);
        sqlite3_close(db);
        return false;
      }
      t.columns = sqlite3_column_count(st);
      for (int c = 0; c < t.columns; ++c) t.names.emplace_back(sqlite3_column_name(st, c));
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < t.columns; ++c) t.values.emplace_back(sqlite3_value_dup(sqlite3_column_value(st, c)));
      }
      sqlite3_finalize(st);
      tables_.push_back(std::move(t));
    }
    sqlite3_close(db);
    return true;
  }

  size_t Rows(const std::string& table) const {
    for (const Table& t : tables_) {
      if (t.name == table) return t.values.size() / static_cast<size_t>(t.columns);
    }
    return 0;
  }

  // Loads the rows into the archive file at `path` (created with DB::Open
  // beforehand, so that it has the schema and nothing else). Answers the
  // seconds the load took, of which *indexSeconds (when given) went to the
  // indexes after the rows; -1 with *err set on failure.
  double LoadInto(const std::string& path, std::string* err, double* indexSeconds = nullptr) const {
    sqlite3* db = nullptr;
    auto fail = [&](const std::string& what) {
      *err = what + ": " + sqlite3_errmsg(db);
      sqlite3_close(db);
      return -1.0;
    };
    const auto start = std::chrono::steady_clock::now();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail("open");
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
                     "PRAGMA mmap_size = 268435456; PRAGMA cache_size = -64000; PRAGMA busy_timeout = 5000;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail("settings");
    }

    // The secondary indexes as the schema created them, dropped until the rows are in.
    std::vector<std::string> indexes;
    {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL",
                             -1, &st, nullptr) != SQLITE_OK) {
        return fail("listing indexes");
      }
      std::vector<std::string> names;
      while (sqlite3_step(st) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      }
      sqlite3_finalize(st);
      for (const std::string& n : names) {
        if (sqlite3_exec(db, ("DROP INDEX " + n).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
          return fail("dropping " + n);
        }
      }
    }
    if (sqlite3_exec(db,
                     "DROP TRIGGER messages_ai; DROP TRIGGER messages_ad; DROP TRIGGER messages_au;"
                     "DROP TABLE messages_fts; BEGIN IMMEDIATE;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail("dropping the full-text index");
    }

    for (const Table& t : tables_) {
      std::string cols, marks;
      for (int c = 0; c < t.columns; ++c) {
        cols += (c ? ", " : "") + t.names[static_cast<size_t>(c)];
        marks += c ? ", ?" : "?";
      }
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, ("INSERT INTO " + t.name + " (" + cols + ") VALUES (" + marks + ")").c_str(),
                             -1, &st, nullptr) != SQLITE_OK) {
        return fail("preparing " + t.name);
      }
      for (size_t row = 0; row < t.values.size(); row += static_cast<size_t>(t.columns)) {
        for (int c = 0; c < t.columns; ++c) sqlite3_bind_value(st, c + 1, t.values[row + static_cast<size_t>(c)].get());
        if (sqlite3_step(st) != SQLITE_DONE) {
          sqlite3_finalize(st);
          return fail("inserting into " + t.name);
        }
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
    }

    const auto rowsDone = std::chrono::steady_clock::now();
    for (const std::string& sql : indexes) {
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sql);
    }
    if (sqlite3_exec(db, db::DefaultFTSScript().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "INSERT INTO messages_fts(messages_fts) VALUES('rebuild'); COMMIT;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      return fail("building the full-text index");
    }
    const auto end = std::chrono::steady_clock::now();
    if (indexSeconds != nullptr) *indexSeconds = std::chrono::duration<double>(end - rowsDone).count();
    const double seconds = std::chrono::duration<double>(end - start).count();
    sqlite3_close(db);
    return seconds;
  }

 private:
  struct FreeValue {
    void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
  };
  struct Table {
    std::string name;
    int columns = 0;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<sqlite3_value, FreeValue>> values;  // row after row
  };
  std::vector<Table> tables_;
};

}  // namespace quorlant::bench
