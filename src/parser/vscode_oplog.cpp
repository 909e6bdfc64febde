#include "parser/vscode_oplog.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "parser/jsonl.h"
#include "util/json_depth.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using nlohmann::json;

// Deeper lines are not read, and a document that edits have made deeper is
// refused: it is written out again by a recursive writer.
constexpr size_t kMaxDepth = 1000;

constexpr int64_t kInitial = 0, kSet = 1, kPush = 2, kDelete = 3;

// One line of the log, decoded. "kind" and "i" must be integers (null or
// absent reads as 0 and as no index), "k" an array.
struct jsonlOp {
  int64_t Kind = 0;
  std::vector<std::string> K;
  json* V = nullptr;  // inside the line's value; null when absent
  std::optional<int64_t> I;
};

bool readInteger(const json& v, int64_t* out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}

// The path keys: a string is itself, any other value its JSON text.
std::vector<std::string> decodeJSONLKeys(const json& k) {
  std::vector<std::string> keys;
  keys.reserve(k.size());
  for (const json& key : k) {
    if (key.is_string()) {
      keys.push_back(key.get<std::string>());
    } else {
      keys.push_back(
          std::string(util::TrimSpace(key.dump(-1, ' ', false, json::error_handler_t::replace))));
    }
  }
  return keys;
}

bool decodeOp(json& line, jsonlOp* op) {
  if (!line.is_object()) return false;
  if (auto it = line.find("kind"); it != line.end() && !it->is_null()) {
    if (!readInteger(*it, &op->Kind)) return false;
  }
  if (auto it = line.find("k"); it != line.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    op->K = decodeJSONLKeys(*it);
  }
  if (auto it = line.find("i"); it != line.end() && !it->is_null()) {
    int64_t i;
    if (!readInteger(*it, &i)) return false;
    op->I = i;
  }
  if (auto it = line.find("v"); it != line.end()) op->V = &*it;
  return true;
}

// An array index: the whole key a decimal integer within the array.
bool arrayIndex(const json& array, const std::string& key, size_t* out) {
  std::string_view s = key;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  if (n < 0 || static_cast<uint64_t>(n) >= array.size()) return false;
  *out = static_cast<size_t>(n);
  return true;
}

json* jsonlChild(json* c, const std::string& key) {
  if (c->is_object()) {
    auto it = c->find(key);
    if (it == c->end() || it->is_null()) return nullptr;
    return &*it;
  }
  if (c->is_array()) {
    size_t i;
    if (!arrayIndex(*c, key, &i)) return nullptr;
    return &(*c)[i];
  }
  return nullptr;
}

// The parent of the value the keys address, or null when a step is missing.
json* jsonlNavigate(json* root, const std::vector<std::string>& keys) {
  json* cur = root;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    cur = jsonlChild(cur, keys[i]);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

void jsonlSet(json* parent, const std::string& key, json&& value) {
  if (parent->is_object()) {
    (*parent)[key] = std::move(value);
  } else if (parent->is_array()) {
    size_t i;
    if (arrayIndex(*parent, key, &i)) (*parent)[i] = std::move(value);
  }
}

// Inserts the values into the target array itself: no copy of the target,
// so appending costs only what is appended.
void jsonlPush(json* parent, const std::string& key, json&& values, std::optional<int64_t> at) {
  json* target = jsonlChild(parent, key);
  if (target == nullptr || !target->is_array() || values.empty()) return;
  json::array_t& dst = target->get_ref<json::array_t&>();
  json::array_t& src = values.get_ref<json::array_t&>();
  size_t pos = dst.size();
  if (at) pos = static_cast<size_t>(std::clamp<int64_t>(*at, 0, static_cast<int64_t>(dst.size())));
  dst.insert(dst.begin() + static_cast<std::ptrdiff_t>(pos), std::make_move_iterator(src.begin()),
             std::make_move_iterator(src.end()));
}

void jsonlDelete(json* parent, const std::string& key) {
  if (parent->is_object()) parent->erase(key);
}

// The deepest nesting of arrays and objects, walked without recursion.
size_t treeDepth(const json& root) {
  std::vector<std::pair<const json*, size_t>> stack{{&root, 0}};
  size_t deepest = 0;
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    if (deepest > kMaxDepth) return deepest;
    for (const json& child : *v) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

util::Result<std::optional<std::string>> replay(const std::string& name, lineReader& lines,
                                                ParseWarnings* skipped) {
  std::optional<json> doc;
  int tooDeep = 0;  // lines passed over as if they were not JSON
  while (std::optional<std::string> text = lines.nextJSON()) {
    if (lines.skipped().LinesOverLimit > 0) break;
    if (util::JsonNestingDepth(*text) > kMaxDepth) {
      ++tooDeep;
      continue;
    }
    json line = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    text.reset();  // the parsed line holds everything needed
    jsonlOp op;
    if (line.is_discarded() || !decodeOp(line, &op)) continue;
    if (op.Kind == kInitial) {
      if (op.V == nullptr) return util::Error::New("jsonl initial: unexpected end of JSON input");
      if (op.V->is_null()) {
        doc.reset();
      } else {
        doc = std::move(*op.V);
      }
      continue;
    }
    if (!doc || op.K.empty()) continue;
    if (op.Kind == kSet) {
      if (op.V == nullptr) continue;
      if (json* parent = jsonlNavigate(&*doc, op.K))
        jsonlSet(parent, op.K.back(), std::move(*op.V));
    } else if (op.Kind == kPush) {
      if (op.V == nullptr || !(op.V->is_array() || op.V->is_null())) continue;
      if (json* parent = jsonlNavigate(&*doc, op.K)) {
        jsonlPush(parent, op.K.back(), op.V->is_null() ? json::array() : std::move(*op.V), op.I);
      }
    } else if (op.Kind == kDelete) {
      if (json* parent = jsonlNavigate(&*doc, op.K)) jsonlDelete(parent, op.K.back());
    }
  }
  if (skipped != nullptr) skipped->LinesNotJSON += lines.skipped().LinesNotJSON + tooDeep;
  if (lines.skipped().LinesOverLimit > 0) {
    return util::Error::New("scan " + name + ": line longer than " +
                            std::to_string(lineReader::kMaxLineLength) + " bytes");
  }
  if (!lines.err().ok()) return util::Error::Wrap("scan " + name, lines.err());
  if (!doc) return std::optional<std::string>();
  if (treeDepth(*doc) > kMaxDepth) {
    return util::Error::New("jsonl " + name + ": document nested too deep");
  }
  return std::optional<std::string>(doc->dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

util::Result<std::optional<std::string>> reconstructJSONL(const std::string& path,
                                                          ParseWarnings* skipped) {
  util::Result<lineReader> lines = lineReader::Open(path);
  if (!lines.ok()) return lines.error();
  return replay(path, *lines, skipped);
}

util::Result<std::optional<std::string>> reconstructJSONLText(const std::string& name,
                                                              const std::string& text,
                                                              ParseWarnings* skipped) {
  size_t pos = 0;
  lineReader lines([&](char* buf, size_t cap, size_t* n) {
    *n = std::min(cap, text.size() - pos);
    std::memcpy(buf, text.data() + pos, *n);
    pos += *n;
    return util::Error();
  });
  return replay(name, lines, skipped);
}

}  // namespace quorlant::parser
