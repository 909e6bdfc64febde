// Storing chat exports of ChatGPT and Claude.ai in the archive, one
// conversation at a time through the Store interface, as sessions of the
// agents "chatgpt" and "claude-ai".
//
// While an import writes messages the store's full-text index (when the
// store can suspend it, see store/fts_suspender.h) is dropped, and rebuilt
// once at the end, also when the import fails.
//
// Both imports run on the caller's thread and start no threads.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "store/store.h"
#include "util/context.h"
#include "util/error.h"

namespace quorlant::importer {

// Conversations by outcome (JSON: imported, updated, skipped, errors).
struct ImportStats {
  int Imported = 0;  // new, stored with their messages
  int Updated = 0;   // existed with other content and were stored again (Claude.ai)
  int Skipped = 0;   // already stored, excluded, or without an id
  int Errors = 0;    // failed; logged, and the import went on
  friend bool operator==(const ImportStats&, const ImportStats&) = default;
};

// Both optional. OnProgress gets the counts after every conversation;
// OnIndexing runs once, just before the index is rebuilt, and only when
// the import dropped it.
struct ImportCallbacks {
  std::function<void(const ImportStats&)> OnProgress;
  std::function<void()> OnIndexing;
};

// Imports the Claude.ai conversations file read from `in`. A conversation
// is stored again when its message count or end time changed. Returns the
// counts also with an error; the error is the reading's (a broken or cut-off
// file, a cancelled context) and the index rebuild's, joined by a line break.
util::Error ImportClaudeAI(const util::Context& ctx, store::Store& store, std::istream& in,
                           const ImportCallbacks* callbacks, ImportStats* stats);

// Imports the unpacked ChatGPT export in `export_dir`, copying the images its
// messages show into `assets_dir`. A conversation already stored is never
// updated. Returns as ImportClaudeAI.
util::Error ImportChatGPT(const util::Context& ctx, store::Store& store,
                          const std::string& export_dir, const std::string& assets_dir,
                          const ImportCallbacks* callbacks, ImportStats* stats);

}  // namespace quorlant::importer
