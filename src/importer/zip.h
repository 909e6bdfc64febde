// Unpacking a chat export's ZIP archive into a temporary folder, and
// finding the conversations file in an unpacked export.
//
// Exports arrive from outside (uploads included), so unpacking is bounded:
// nothing is written outside the folder, only plain files and folders are
// created (links, devices and the like are passed over), and the entry count
// and the total unpacked size are capped. On any failure the folder is gone
// before the error is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::importer {

struct ExtractLimits {
  // Sum of the bytes written for every entry.
  uint64_t MaxTotalBytes = uint64_t{32} << 30;
  // Entries of the archive, folders and passed-over ones included.
  uint64_t MaxEntries = 500000;
};

// An unpacked archive. Cleanup removes the folder with everything in it;
// running it more than once is harmless.
struct ExtractedZip {
  std::string Dir;
  std::function<void()> Cleanup;
};

// Unpacks the archive into a new folder "quorlant-import-*" in the system's
// temporary directory. Errors: "opening zip <path>: <cause>", "creating temp
// dir: <cause>", "extracting <entry>: <cause>" with the causes "illegal path
// in zip: <entry>" (a name that climbs out of the folder or names the folder
// itself), "zip holds more than <n> entries" and "zip unpacks to more than
// <n> bytes".
util::Result<ExtractedZip> ExtractZip(const std::string& path,
                                      const ExtractLimits& limits = ExtractLimits());

// The folder's "conversations.json", else the first in name order of the
// folders directly below that holds one. Error: "no conversations.json found
// in <dir>".
util::Result<std::string> FindConversationsJSON(const std::string& dir);

// The folder of a ChatGPT export: dir when it holds "conversations.json" or
// "conversations-*.json", else the first in name order of the folders
// directly below that does (an archive that wraps the export in a folder).
// Error: "no conversation files found in <dir>".
util::Result<std::string> FindChatGPTExport(const std::string& dir);

// Removes an unpacked export when the scope ends, on every way out.
class ScopedCleanup {
 public:
  ScopedCleanup() = default;
  explicit ScopedCleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopedCleanup() { Run(); }
  ScopedCleanup(const ScopedCleanup&) = delete;
  ScopedCleanup& operator=(const ScopedCleanup&) = delete;
  void Reset(std::function<void()> fn) {
    Run();
    fn_ = std::move(fn);
  }
  void Run() {
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace quorlant::importer
