/*
 * Reads a ChatGPT export folder and turns each conversation into a ParseResult. It first picks the
 * conversation files, then streams each file's array through ForEachConversation. For each
 * conversation it follows parent links from "current_node" up to the root, reverses that chain,
 * and renders every node's content by its content_type. Tool-role nodes are folded into the
 * nearest preceding assistant message. The JSON of a conversation is released before its result
 * goes to the callback, and typography is normalized in prose but never in code or execution
 * output.
 */
#include "parser/chatgpt_export.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "parser/export_conversations.h"
#include "parser/tool_category.h"

namespace quorlant::parser {

namespace {

using nlohmann::json;

std::string str(const json& obj, const char* k) { return JsonText(obj, k); }

// Returns one shared static null for a non-object or a missing key, so lookups can be chained
// without checks and the returned reference stays valid.
const json& member(const json& obj, const char* k) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(k);
  return it == obj.end() ? null : *it;
}

// Unix seconds with a fraction; absent, null or 0 is the zero time.
util::Time unixFloatToTime(const json& v) {
  // 1700000000.5 splits into whole 1700000000 and nanos 500000000. Non-numbers, 0, NaN, infinities
  // and magnitudes above 1e15 all give the zero time.
  if (!v.is_number()) return util::Time();
  const double f = v.get<double>();
  if (f == 0 || !std::isfinite(f) || std::fabs(f) > 1e15) return util::Time();
  const double whole = std::trunc(f);
  const auto nanos = static_cast<int64_t>(std::trunc((f - whole) * 1e9));
  return util::Time::FromUnix(static_cast<int64_t>(whole), nanos);
}

// An empty language gives a bare "```" opening line, as used for execution output.
std::string fence(const std::string& language, const std::string& text) {
  return "```" + language + "\n" + text + "\n```";
}

// A pointer the resolver cannot find and a copy that fails both end in the same placeholder; the
// copy's error is dropped.
std::string resolveImageAsset(AssetResolver* resolver, const std::string& pointer) {
  if (resolver != nullptr) {
    auto [path, found] = resolver->Resolve(pointer);
    if (found) {
      auto ref = resolver->Copy(path);
      if (ref.ok()) return "![image](" + *ref + ")";
    }
  }
  return "[image unavailable]";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Empty strings and objects other than image pointers are dropped; images keep their position
// among the text lines.
std::string assembleTextParts(const json& parts, AssetResolver* resolver) {
  std::vector<std::string> kept;
  if (!parts.is_array()) return "";
  for (const json& p : parts) {
    if (p.is_string()) {
      const auto& s = p.get_ref<const std::string&>();
      if (!s.empty()) kept.push_back(NormalizeChatGPTTypography(s));
    } else if (p.is_object() && str(p, "content_type") == "image_asset_pointer") {
      kept.push_back(resolveImageAsset(resolver, str(p, "asset_pointer")));
    }
  }
  return join(kept, "\n");
}

// For unknown content types, non-empty strings are kept unchanged, without typography
// normalization, and every non-string part is dropped.
std::string assembleFallbackParts(const json& parts) {
  std::vector<std::string> kept;
  if (!parts.is_array()) return "";
  for (const json& p : parts) {
    if (p.is_string() && !p.get_ref<const std::string&>().empty()) {
      kept.push_back(p.get<std::string>());
    }
  }
  return join(kept, "\n");
}

// Code and execution output are fenced as they stand, without normalization. Recaps and browsing
// displays render as "", and any unlisted type falls back to its string parts.
std::string assembleContent(const json& content, AssetResolver* resolver) {
  const std::string type = str(content, "content_type");
  const json& parts = member(content, "parts");
  if (type == "text" || type == "multimodal_text") return assembleTextParts(parts, resolver);
  if (type == "code") return fence(str(content, "language"), str(content, "text"));
  if (type == "execution_output") return fence("", str(content, "text"));
  if (type == "thoughts") {
    std::vector<std::string> thoughts;
    const json& list = member(content, "thoughts");
    if (list.is_array()) {
      for (const json& t : list) {
        std::string c = str(t, "content");
        if (!c.empty()) thoughts.push_back(NormalizeChatGPTTypography(c));
      }
    }
    if (thoughts.empty()) return "";
    return "[Thinking]\n" + join(thoughts, "\n") + "\n[/Thinking]";
  }
  // Only the first line gets "> ", so "a\nb" renders as "> a\nb". The source line appears when
  // either the title or the url is non-empty.
  if (type == "tether_quote") {
    std::string out = "> " + NormalizeChatGPTTypography(str(content, "text"));
    const std::string title = str(content, "title");
    const std::string url = str(content, "url");
    if (!title.empty() || !url.empty()) {
      out += "\n> -- [" + NormalizeChatGPTTypography(title) + "](" + url + ")";
    }
    return out;
  }
  if (type == "system_error") return NormalizeChatGPTTypography(str(content, "text"));
  if (type == "reasoning_recap" || type == "tether_browsing_display") return "";
  return assembleFallbackParts(parts);
}

// The nodes from the root to the current node. Parent links that go round
// in a cycle end the walk at the first node seen twice.
std::vector<const json*> linearizeDAG(const json& mapping, const std::string& current) {
  std::vector<const json*> chain;
  std::unordered_set<std::string> seen;
  std::string key = current;
  // For n1 whose parent is n0 and n0 whose parent is n1, the walk collects n1 and n0, stops when
  // n1 comes up again, and returns n0, n1.
  while (!key.empty() && seen.insert(key).second) {
    auto it = mapping.find(key);
    if (it == mapping.end()) break;
    chain.push_back(&*it);
    key = str(*it, "parent");
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Tool nodes with no assistant before them are dropped. HasToolUse is set whatever the content
// type, including for types that add no call.
void attachToolToAssistant(ParsedMessage* current, const json& message, AssetResolver* resolver) {
  if (current == nullptr) return;
  current->HasToolUse = true;
  const json& content = member(message, "content");
  const std::string type = str(content, "content_type");
  auto call = [&](const char* name) {
    ParsedToolCall tc;
    tc.ToolName = name;
    tc.Category = std::string(NormalizeToolCategory(name));
    current->ToolCalls.push_back(std::move(tc));
  };
  // Code becomes a code_interpreter call and quotes or browsing become a web_search call.
  // Image-and-text content is appended to the assistant's text after a blank line, with its length
  // recomputed.
  if (type == "code") {
    call("code_interpreter");
  } else if (type == "tether_quote" || type == "tether_browsing_display") {
    call("web_search");
  } else if (type == "multimodal_text") {
    std::string text = assembleContent(content, resolver);
    if (!text.empty()) {
      if (!current->Content.empty()) current->Content += "\n\n";
      current->Content += text;
      current->ContentLength = static_cast<int64_t>(current->Content.size());
    }
  } else if (type == "execution_output" && !current->ToolCalls.empty()) {
    ParsedToolResultEvent ev;
    ev.Content = assembleContent(content, resolver);
    current->ToolCalls.back().ResultEvents.push_back(std::move(ev));
  }
}

// The messages of the branch and the branch's default model (the last
// non-empty model slug in branch order).
std::vector<ParsedMessage> buildChatGPTMessages(const std::vector<const json*>& branch,
                                                AssetResolver* resolver, std::string* model) {
  // Ordinals count only the messages that are kept, so folded tool nodes leave no gaps.
  std::vector<ParsedMessage> out;
  int ordinal = 0;
  // An index rather than a pointer, because later push_backs may reallocate `out`.
  std::optional<size_t> current;
  for (const json* node : branch) {
    const json& message = member(*node, "message");
    if (!message.is_object()) continue;
    const json& content = member(message, "content");
    std::string text = assembleContent(content, resolver);
    const std::string slug = str(member(message, "metadata"), "model_slug");
    // The slug is read before the role is checked, so tool and other-role nodes can set the branch
    // model too.
    if (!slug.empty()) *model = slug;
    const std::string role = str(member(message, "author"), "role");
    ParsedMessage m;
    m.Ordinal = ordinal;
    m.Content = std::move(text);
    m.ContentLength = static_cast<int64_t>(m.Content.size());
    m.Timestamp = unixFloatToTime(member(message, "create_time"));
    // A system node is stored with the assistant role and flagged IsSystem. User and system nodes
    // both end the current assistant, so tool nodes after them are dropped.
    if (role == "user" || role == "system") {
      m.Role = role == "user" ? RoleUser : RoleAssistant;
      m.IsSystem = role == "system";
      out.push_back(std::move(m));
      ordinal++;
      current.reset();
    } else if (role == "assistant") {
      m.Role = RoleAssistant;
      m.HasThinking = str(content, "content_type") == "thoughts";
      m.Model = slug;
      out.push_back(std::move(m));
      ordinal++;
      current = out.size() - 1;
    } else if (role == "tool") {
      attachToolToAssistant(current ? &out[*current] : nullptr, message, resolver);
    }
  }
  return out;
}

// One conversation; false when it yields no session.
bool convertChatGPTConversation(const json& conv, AssetResolver* resolver, ParseResult* out) {
  // "conversation_id" is preferred and "id" is the fallback; without either the conversation is
  // skipped.
  std::string id = str(conv, "conversation_id");
  if (id.empty()) id = str(conv, "id");
  if (id.empty()) return false;
  const json& mapping = member(conv, "mapping");
  std::string model;
  std::vector<ParsedMessage> msgs =
      buildChatGPTMessages(linearizeDAG(mapping, str(conv, "current_node")), resolver, &model);
  if (msgs.empty()) return false;

  ParsedSession& s = out->Session;
  for (ParsedMessage& m : msgs) {
    if (m.Role == RoleUser && !m.IsSystem) {
      s.UserMessageCount++;
      if (s.FirstMessage.empty()) s.FirstMessage = m.Content;
    }
    // The branch model fills every assistant-role message lacking one, which includes system
    // messages.
    if (!model.empty() && m.Role == RoleAssistant && m.Model.empty()) m.Model = model;
  }
  s.ID = "chatgpt:" + id;
  s.Project = "chatgpt.com";
  s.Machine = "local";
  s.Agent = AgentChatGPT;
  s.DisplayName = str(conv, "title");
  s.StartedAt = unixFloatToTime(member(conv, "create_time"));
  s.EndedAt = unixFloatToTime(member(conv, "update_time"));
  s.MessageCount = static_cast<int>(msgs.size());
  out->Messages = std::move(msgs);
  return true;
}

util::Error parseChatGPTFile(const std::string& path, AssetResolver* resolver,
                             const ExportCallback& callback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return util::Error::Wrap("opening file", util::Error::New(std::strerror(errno)));
  }
  return ForEachConversation(in, [&](json& conv) -> util::Error {
    const json& mapping = member(conv, "mapping");
    // A missing or empty mapping skips the conversation without an error.
    if (!mapping.is_object() || mapping.empty()) return util::Error();
    ParseResult result;
    if (!convertChatGPTConversation(conv, resolver, &result)) return util::Error();
    // Clearing the parsed JSON before the callback keeps only one form of the conversation in
    // memory.
    conv = json();  // only the result is kept while the callback runs
    // A non-empty error from the callback is returned from the loop, which stops the reading of
    // this file.
    return callback(std::move(result));
  });
}

bool exists(const std::string& path) {
  // Any path that stat succeeds on counts, a directory included.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names matching "conversations-*.json" in byte order.
std::vector<std::string> splitFiles(const std::string& dir) {
  // An unopenable folder yields an empty list, which the callers treat as having no split files.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // 19 is the length of "conversations-" (14) plus ".json" (5).
    if (n.size() >= 19 && n.starts_with("conversations-") && n.ends_with(".json")) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  // Bytewise order puts "conversations-001.json" before "conversations-002.json", so zero-padded
  // numbers read in sequence.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string NormalizeChatGPTTypography(std::string_view text) {
  struct Rule {
    std::string_view from;
    std::string_view to;
  };
  static const Rule kRules[] = {
      {"\u275D", "\""}, {"\u275E", "\""}, {"\u275B", "'"},   {"\u275C", "'"},
      {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"},   {"\u2019", "'"},
      {"\u2013", "-"},  {"\u2014", "--"}, {"\u2026", "..."},
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Every replaced character is three bytes beginning 0xE2.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 3 <= text.size()) {
      std::string_view ch = text.substr(i, 3);
      const Rule* hit = nullptr;
      for (const Rule& r : kRules) {
        if (r.from == ch) {
          hit = &r;
          break;
        }
      }
      if (hit != nullptr) {
        out += hit->to;
        i += 3;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

util::Error ParseChatGPTExport(const std::string& dir, AssetResolver* resolver,
                               const ExportCallback& callback) {
  std::vector<std::string> names = splitFiles(dir);
  // Once any split file exists, "conversations.json" is ignored even if present.
  if (names.empty() && exists(dir + "/conversations.json")) names.push_back("conversations.json");
  if (names.empty()) return util::Error::Format("no conversation files found in %s", dir.c_str());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // The first failing file stops the whole export, with its path added to the error.
    if (util::Error e = parseChatGPTFile(path, resolver, callback)) {
      return util::Error::Wrap("parsing " + path, e);
    }
  }
  return util::Error();
}

bool HasChatGPTConversations(const std::string& dir) {
  return !splitFiles(dir).empty() || exists(dir + "/conversations.json");
}

}  // namespace quorlant::parser
