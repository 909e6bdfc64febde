// Throughput of the JSON path-query reader on realistic Claude Code
// transcript lines, beside nlohmann::json and (when installed) simdjson.
//
//   BM_Validate_*   JsonValid vs nlohmann::json::accept vs simdjson DOM parse
//                   (simdjson has no validate-only call; its DOM parse is a
//                   full validation plus a tape build).
//   BM_Lookups_*    the keys a transcript parser reads from every line: type,
//                   uuid, parentUuid, timestamp, message.role,
//                   message.usage.input_tokens, and message.content (a plain
//                   string, or blocks whose type and text/thinking/input/
//                   content are read), vs nlohmann parse + the same lookups
//                   and simdjson on-demand (which validates only what it
//                   touches). Lookups_Ours does one Get per key;
//                   Lookups_OursKeys reads each object once with Keys().
//
// Corpora: "mixed" is a generated session (mostly long strings: prose,
// escaped source code, tool output, a little non-ASCII); "cjk" is the same
// with every prose text in Chinese and emoji, the worst case for the UTF-8
// check. Lines are generated in-process and deterministically.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef QUORLANT_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "util/json_path.h"

namespace {

using quorlant::util::JsonGet;
using quorlant::util::JsonValid;
using quorlant::util::JsonValue;

// ---------------------------------------------------------------------------
// Corpus.

class LineGenerator {
 public:
  // The generator is seeded, so a given seed and flag always yield the same lines.
  LineGenerator(uint64_t seed, bool cjk) : rng_(seed), cjk_(cjk) {}

  // Lines cycle through user prompt, assistant turn, tool result and assistant turn; for example,
  // i = 5 gives 5 % 4 = 1, an assistant turn. parent starts as the raw text null and then becomes
  // each uuid already quoted, because it is spliced into the JSON unescaped.
  std::vector<std::string> Session(size_t lines) {
    std::vector<std::string> out;
    std::string parent = "null";
    for (size_t i = 0; i < lines; ++i) {
      std::string uuid = Uuid();
      std::string line;
      switch (i % 4) {
        case 0: line = UserPrompt(parent, uuid); break;
        case 1: line = AssistantTurn(parent, uuid); break;
        case 2: line = ToolResult(parent, uuid); break;
        default: line = AssistantTurn(parent, uuid); break;
      }
      parent = "\"" + uuid + "\"";
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  // Uniform in [0, n-1]. n must be at least 1, since n - 1 would wrap for 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Uuid() {
    static const char* hex = "0123456789abcdef";
    std::string s;
    // 36 characters, with dashes at positions 8, 13, 18 and 23, giving the 8-4-4-4-12 shape.
    for (int i = 0; i < 36; ++i) s += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[Pick(16)];
    return s;
  }

  // Prose as JSON string content (escaped), about `bytes` long.
  std::string Prose(size_t bytes) {
    static const char* words[] = {"the", "function", "returns", "an", "error", "when", "file",
                                  "is", "missing", "we", "should", "check", "parser", "session",
                                  "database", "index", "value", "because", "test", "update"};
    static const char* cjk[] = {"\xe6\x96\x87\xe4\xbb\xb6", "\xe5\x87\xbd\xe6\x95\xb0",
                                "\xe9\x94\x99\xe8\xaf\xaf", "\xe6\xb5\x8b\xe8\xaf\x95",
                                "\xf0\x9f\x9a\x80", "\xe2\x80\x94", "\xc3\xa9t\xc3\xa9"};
    std::string s;
    while (s.size() < bytes) {
      // r is in 0..99. In the cjk corpus r < 70 picks a multi-byte word, about 70% of the time.
      // Values 70 to 73 add escapes or non-ASCII in either corpus.
      size_t r = Pick(100);
      if (cjk_ && r < 70) {
        s += cjk[Pick(std::size(cjk))];
      } else {
        s += words[Pick(std::size(words))];
      }
      if (r == 70) s += "\\n\\n";
      else if (r == 71) s += ", \\\"quoted\\\"";
      else if (r == 72) s += " caf\xc3\xa9 \xe2\x80\x94";  // a little non-ASCII in any corpus
      else if (r == 73) s += "\\n- ";
      s += ' ';
    }
    return s;
  }

  // Source code as JSON string content: many quotes, backslashes, newlines.
  std::string Code(size_t bytes) {
    static const char* lines[] = {
        "    if (err != nil) {\\n        return fmt.Errorf(\\\"reading %s: %w\\\", path, err)\\n    }\\n",
        "  const char* p = text.data();\\n",
        "\\tfor i := 0; i < n; i++ {\\n",
        "    printf(\\\"%d\\\\n\\\", value);\\n",
        "import { foo } from \\\"./bar\\\";\\n",
        "     42\\u2192  return s.replace(/\\\\\\\\/g, \\\"/\\\");\\n",
    };
    std::string s;
    while (s.size() < bytes) s += lines[Pick(std::size(lines))];
    return s;
  }

  // The message is spliced in before type, uuid and timestamp, so a reader looking for those keys
  // has to skip the whole message first; BM_SingleKey_Ours depends on that order.
  std::string Envelope(const std::string& parent, const std::string& uuid, const char* type,
                       const std::string& message) {
    std::string s = "{\"parentUuid\":" + parent +
                    ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/dev/src/"
                    "quorlant\",\"sessionId\":\"8f14e45f-ceea-467f-a8f6-0c8e5b2b4f1d\","
                    "\"version\":\"1.0.98\",\"gitBranch\":\"main\",\"message\":" +
                    message;
    // Only assistant lines, whose type starts with 'a', get a requestId.
    if (type[0] == 'a') s += ",\"requestId\":\"req_011CQ" + Uuid().substr(0, 18) + "\"";
    s += ",\"type\":\"" + std::string(type) + "\",\"uuid\":\"" + uuid +
         "\",\"timestamp\":\"2025-06-0" + std::to_string(1 + Pick(9)) + "T1" +
         std::to_string(Pick(10)) + ":2" + std::to_string(Pick(10)) + ":3" + std::to_string(Pick(10)) +
         "." + std::to_string(100 + Pick(900)) + "Z\"}";
    return s;
  }

  std::string UserPrompt(const std::string& parent, const std::string& uuid) {
    // User prompts carry content as a plain string, which takes the string branch of the content
    // readers.
    std::string msg = "{\"role\":\"user\",\"content\":\"" + Prose(100 + Pick(1500)) + "\"}";
    return Envelope(parent, uuid, "user", msg);
  }

  std::string ToolResult(const std::string& parent, const std::string& uuid) {
    bool code = Pick(2);
    // Half the results are code of 500..20499 bytes, and the other half prose of 200..4199. These
    // are the largest lines in the corpus.
    size_t size = code ? 500 + Pick(20000) : 200 + Pick(4000);
    std::string body = code ? Code(size) : Prose(size);
    std::string stdout_text = code ? Code(size / 2) : Prose(size / 2);
    std::string msg = "{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_01" + Uuid().substr(0, 22) +
                      "\",\"type\":\"tool_result\",\"content\":\"" + body + "\",\"is_error\":false}]}";
    std::string line = Envelope(parent, uuid, "user", msg);
    // Inserted just before the line's final brace, which adds toolUseResult as a last top-level
    // key.
    line.insert(line.size() - 1,
                ",\"toolUseResult\":{\"stdout\":\"" + stdout_text +
                    "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}");
    return line;
  }

  std::string AssistantTurn(const std::string& parent, const std::string& uuid) {
    std::string content;
    // About half the turns start with a thinking block, whose signature is 200..599 plain
    // characters. About half end with a tool_use block.
    if (Pick(2)) {
      content += "{\"type\":\"thinking\",\"thinking\":\"" + Prose(200 + Pick(3000)) +
                 "\",\"signature\":\"" + std::string(200 + Pick(400), 'Q') + "\"},";
    }
    content += "{\"type\":\"text\",\"text\":\"" + Prose(50 + Pick(2500)) + "\"}";
    if (Pick(2)) {
      content += ",{\"type\":\"tool_use\",\"id\":\"toolu_01" + Uuid().substr(0, 22) +
                 "\",\"name\":\"Bash\",\"input\":{\"command\":\"go test ./... 2>&1 | tail -n 40\","
                 "\"description\":\"Run the tests\",\"timeout\":120000}}";
    }
    // usage.input_tokens is the number every lookup benchmark reads and adds to its checksum.
    std::string msg =
        "{\"id\":\"msg_01" + Uuid().substr(0, 22) +
        "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-20250514\","
        "\"content\":[" + content +
        "],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":" +
        std::to_string(Pick(5000)) + ",\"cache_creation_input_tokens\":" + std::to_string(Pick(20000)) +
        ",\"cache_read_input_tokens\":" + std::to_string(Pick(200000)) +
        ",\"output_tokens\":" + std::to_string(Pick(4000)) + ",\"service_tier\":\"standard\"}}";
    return Envelope(parent, uuid, "assistant", msg);
  }

  std::mt19937_64 rng_;
  bool cjk_;
};

const std::vector<std::string>& Corpus(int which) {
  // Each corpus is built once, on first use, from its own seed; any argument other than 0 selects
  // cjk.
  static const std::vector<std::string> mixed = LineGenerator(42, false).Session(2000);
  static const std::vector<std::string> cjk = LineGenerator(43, true).Session(2000);
  return which == 0 ? mixed : cjk;
}

int64_t Bytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) n += static_cast<int64_t>(l.size());
  return n;
}

// Called after the timing loop, so iterations() is final. Bytes processed is iterations × corpus
// bytes.
void Label(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(state.range(0) == 0 ? "mixed" : "cjk") + " " +
                 std::to_string(lines.size()) + " lines, " + std::to_string(Bytes(lines) / 1024) + " KiB");
  state.SetBytesProcessed(state.iterations() * Bytes(lines));
}

// ---------------------------------------------------------------------------
// Validation.

void BM_Validate_Ours(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int ok = 0;
    for (const auto& l : lines) ok += JsonValid(l);
    // Every generated line must validate. Otherwise the run is skipped, so an invalid corpus never
    // reports a speed.
    if (ok != static_cast<int>(lines.size())) state.SkipWithError("a generated line is invalid");
    benchmark::DoNotOptimize(ok);
  }
  Label(state);
}
BENCHMARK(BM_Validate_Ours)->Arg(0)->Arg(1);

void BM_Validate_NlohmannAccept(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int ok = 0;
    for (const auto& l : lines) ok += nlohmann::json::accept(l);
    benchmark::DoNotOptimize(ok);
  }
  Label(state);
}
BENCHMARK(BM_Validate_NlohmannAccept)->Arg(0)->Arg(1);

#ifdef QUORLANT_HAVE_SIMDJSON
// Each line is copied into simdjson's padded buffer before the timing loop, so the copy is not
// timed.
std::vector<simdjson::padded_string> Padded(const std::vector<std::string>& lines) {
  std::vector<simdjson::padded_string> out;
  for (const auto& l : lines) out.emplace_back(l);
  return out;
}

void BM_Validate_SimdjsonDom(benchmark::State& state) {
  auto padded = Padded(Corpus(static_cast<int>(state.range(0))));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    int ok = 0;
    // One parser is reused across all lines, so its buffers are reused too.
    for (const auto& l : padded) ok += parser.parse(l).error() == simdjson::SUCCESS;
    benchmark::DoNotOptimize(ok);
  }
  Label(state);
}
BENCHMARK(BM_Validate_SimdjsonDom)->Arg(0)->Arg(1);
#endif

// ---------------------------------------------------------------------------
// Lookups.

size_t ReadContent(JsonValue content) {
  size_t sum = 0;
  // A string content counts its length. An array counts each block's type length plus the one
  // field that type reads; tool_use counts the raw text of its input.
  if (content.IsString()) return content.String().size();
  content.ForEachElement([&](JsonValue block) {
    std::string type = block.Get("type").String();
    sum += type.size();
    if (type == "text") {
      sum += block.Get("text").String().size();
    } else if (type == "thinking") {
      sum += block.Get("thinking").String().size();
    } else if (type == "tool_use") {
      sum += block.Get("name").String().size() + block.Get("input").Raw().size();
    } else if (type == "tool_result") {
      sum += block.Get("content").String().size();
    }
    return true;
  });
  return sum;
}

// What a transcript parser reads from one line, one Get per key. Returns a
// checksum.
size_t ReadLineOurs(std::string_view line) {
  // The root is built once and queried once per key.
  JsonValue root = JsonValue::Of(line);
  size_t sum = 0;
  sum += root.Get("type").String().size();
  sum += root.Get("uuid").String().size();
  sum += root.Get("parentUuid").String().size();
  sum += root.Get("timestamp").String().size();
  JsonValue message = root.Get("message");
  sum += message.Get("role").String().size();
  // A dotted path reaches the nested usage object in one call.
  sum += static_cast<size_t>(message.Get("usage.input_tokens").Int());
  return sum + ReadContent(message.Get("content"));
}

// The same with Keys(): each object read once.
size_t ReadLineOursKeys(std::string_view line) {
  static constexpr std::string_view kRoot[] = {"type", "uuid", "parentUuid", "timestamp", "message"};
  static constexpr std::string_view kMessage[] = {"role", "usage", "content"};
  JsonValue root[std::size(kRoot)], message[std::size(kMessage)];
  // Keys fills the output array in the order of the key list. Here root[4] is message, and
  // message[1] and message[2] are usage and content, so reordering the lists breaks the indices
  // below.
  JsonValue::Of(line).Keys(kRoot, root);
  root[4].Keys(kMessage, message);
  size_t sum = 0;
  // Only the first four root entries; the fifth, message, is read through its own Keys call.
  for (int k = 0; k < 4; ++k) sum += root[k].String().size();
  sum += message[0].String().size();
  sum += static_cast<size_t>(message[1].Get("input_tokens").Int());
  return sum + ReadContent(message[2]);
}

void BM_Lookups_Ours(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& l : lines) sum += ReadLineOurs(l);
    benchmark::DoNotOptimize(sum);
  }
  Label(state);
}
BENCHMARK(BM_Lookups_Ours)->Arg(0)->Arg(1);

void BM_Lookups_OursKeys(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  size_t want = 0;
  // The reference checksum comes from the Get-based reader outside timing; every timed pass must
  // match it, or the run is skipped.
  for (const auto& l : lines) want += ReadLineOurs(l);
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& l : lines) sum += ReadLineOursKeys(l);
    if (sum != want) state.SkipWithError("Keys() read differently from Get()");
    benchmark::DoNotOptimize(sum);
  }
  Label(state);
}
BENCHMARK(BM_Lookups_OursKeys)->Arg(0)->Arg(1);

// The full per-line cost in a parser: validate, then read.
void BM_ValidateAndLookups_Ours(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& l : lines) {
      // Invalid lines cost only the validation.
      if (JsonValid(l)) sum += ReadLineOurs(l);
    }
    benchmark::DoNotOptimize(sum);
  }
  Label(state);
}
BENCHMARK(BM_ValidateAndLookups_Ours)->Arg(0)->Arg(1);

size_t StrSize(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing or non-string key counts as 0.
  return it != j.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

void BM_Lookups_Nlohmann(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& l : lines) {
      // With no callback and exceptions off, a parse error yields a discarded value instead of
      // throwing.
      nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded()) continue;
      sum += StrSize(j, "type") + StrSize(j, "uuid") + StrSize(j, "parentUuid") + StrSize(j, "timestamp");
      auto m = j.find("message");
      if (m == j.end() || !m->is_object()) continue;
      sum += StrSize(*m, "role");
      auto u = m->find("usage");
      if (u != m->end() && u->is_object()) {
        auto t = u->find("input_tokens");
        if (t != u->end() && t->is_number()) sum += t->get<size_t>();
      }
      auto c = m->find("content");
      if (c == m->end()) continue;
      if (c->is_string()) {
        sum += c->get_ref<const std::string&>().size();
      } else if (c->is_array()) {
        for (const auto& block : *c) {
          size_t t = StrSize(block, "type");
          sum += t;
          std::string type = block.value("type", "");
          if (type == "text") sum += StrSize(block, "text");
          else if (type == "thinking") sum += StrSize(block, "thinking");
          else if (type == "tool_use") sum += StrSize(block, "name") + block["input"].dump().size();
          else if (type == "tool_result") sum += StrSize(block, "content");
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  Label(state);
}
BENCHMARK(BM_Lookups_Nlohmann)->Arg(0)->Arg(1);

#ifdef QUORLANT_HAVE_SIMDJSON
size_t OdStr(simdjson::ondemand::object& o, const char* key) {
  std::string_view s;
  // find_field_unordered searches the whole object whatever the order; any error counts as 0.
  if (o.find_field_unordered(key).get_string().get(s) != simdjson::SUCCESS) return 0;
  return s.size();
}

void BM_Lookups_SimdjsonOndemand(benchmark::State& state) {
  auto padded = Padded(Corpus(static_cast<int>(state.range(0))));
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& l : padded) {
      simdjson::ondemand::document doc;
      if (parser.iterate(l).get(doc) != simdjson::SUCCESS) continue;
      simdjson::ondemand::object root;
      if (doc.get_object().get(root) != simdjson::SUCCESS) continue;
      // Lookups use the unordered search, because the lookup order (type before message) differs
      // from the order of keys in the line.
      sum += OdStr(root, "type") + OdStr(root, "uuid") + OdStr(root, "parentUuid") + OdStr(root, "timestamp");
      simdjson::ondemand::object m;
      if (root.find_field_unordered("message").get_object().get(m) != simdjson::SUCCESS) continue;
      sum += OdStr(m, "role");
      simdjson::ondemand::object usage;
      if (m.find_field_unordered("usage").get_object().get(usage) == simdjson::SUCCESS) {
        uint64_t t;
        if (usage.find_field_unordered("input_tokens").get_uint64().get(t) == simdjson::SUCCESS) sum += t;
      }
      simdjson::ondemand::value c;
      if (m.find_field_unordered("content").get(c) != simdjson::SUCCESS) continue;
      simdjson::ondemand::json_type kind;
      if (c.type().get(kind) != simdjson::SUCCESS) continue;
      if (kind == simdjson::ondemand::json_type::string) {
        std::string_view s;
        if (c.get_string().get(s) == simdjson::SUCCESS) sum += s.size();
      } else if (kind == simdjson::ondemand::json_type::array) {
        for (auto el : c.get_array()) {
          simdjson::ondemand::object block;
          // The first non-object element ends the block walk.
          if (el.get_object().get(block) != simdjson::SUCCESS) break;
          std::string_view type;
          if (block.find_field_unordered("type").get_string().get(type) != simdjson::SUCCESS) continue;
          sum += type.size();
          if (type == "text") sum += OdStr(block, "text");
          else if (type == "thinking") sum += OdStr(block, "thinking");
          else if (type == "tool_use") {
            sum += OdStr(block, "name");
            simdjson::ondemand::object input;
            std::string_view raw;
            // raw_json returns the input object's text as it appears in the line, for a length
            // comparable to Raw().
            if (block.find_field_unordered("input").get_object().get(input) == simdjson::SUCCESS &&
                input.raw_json().get(raw) == simdjson::SUCCESS) {
              sum += raw.size();
            }
          } else if (type == "tool_result") {
            sum += OdStr(block, "content");
          }
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  Label(state);
}
BENCHMARK(BM_Lookups_SimdjsonOndemand)->Arg(0)->Arg(1);
#endif

// The same lookups one JsonGet at a time from the line (no shared root),
// the way a parser that reads a single key per call pays.
void BM_SingleKey_Ours(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& l : lines) {
      std::string_view v;
      if (JsonGet(l, "timestamp").StringView(&v)) sum += v.size();  // after "message": skips it
    }
    benchmark::DoNotOptimize(sum);
  }
  Label(state);
}
BENCHMARK(BM_SingleKey_Ours)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
