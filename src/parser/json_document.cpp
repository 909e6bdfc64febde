/*
 * Builds a JsonDocument from a path in three checked steps: stat, whole-file read and JSON
 * validation. Each failure is wrapped with a prefix naming the step and the path.
 */
#include "parser/json_document.h"

#include "parser/fs.h"
#include "platform/file_facts.h"
#include "util/json_path.h"

namespace quorlant::parser {

util::Result<JsonDocument> ReadJsonDocument(const std::string& path) {
  // Size and mtime come from this stat, which is taken before the read.
  util::Result<platform::FileFacts> st = platform::StatFile(path);
  if (!st.ok()) return util::Error::Wrap("stat " + path, st.error());
  JsonDocument doc;
  doc.File.Path = path;
  doc.File.Size = st->Size;
  doc.File.Mtime = st->MtimeNanos;
  if (util::Error err = ReadRegularFile(path, &doc.Text)) {
    return util::Error::Wrap("read " + path, err);
  }
  if (!util::JsonValid(doc.Text)) return util::Error::New("invalid JSON in " + path);
  return doc;
}

}  // namespace quorlant::parser
