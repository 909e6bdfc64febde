/*
 * Stats the path for its facts, then opens a line reader over it and returns both together. The
 * stat comes first, so a missing file is reported by it.
 */
#include "parser/jsonl_file.h"

#include <cerrno>

#include "platform/file_facts.h"

namespace quorlant::parser {

util::Result<JsonlFile> OpenJsonlFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  util::Result<platform::FileFacts> st = platform::StatFile(path);
  if (!st.ok()) {
    // *missing comes from errno right after the failed stat; any other cause leaves it false.
    if (missing != nullptr) *missing = errno == ENOENT;
    return util::Error::Wrap("stat " + path, st.error());
  }
  util::Result<lineReader> lines = lineReader::Open(path);
  if (!lines.ok()) return lines.error();
  return JsonlFile{FileInfo{.Path = path, .Size = st->Size, .Mtime = st->MtimeNanos, .Hash = ""},
                   std::move(*lines)};
}

}  // namespace quorlant::parser
