// Test helper: builds Claude Code transcript lines. Used only by the
// *_test.cpp files of this package.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "util/strings.h"

namespace quorlant::parser::testing {

// Writes entries with times one second apart, in the shape Claude Code uses
// (roots have a null "parentUuid").
class Transcript {
 public:
  explicit Transcript(std::string sessionId = "sess") : sessionId_(std::move(sessionId)) {}

  // The clock is derived from sec_ alone: for example, sec_ = 75 gives minute 1, second 15, so
  // "2025-03-01T10:01:15.000Z". The hour is fixed, so after 3600 entries the times wrap back to
  // 10:00:00.
  std::string Ts() { return util::Sprintf("2025-03-01T10:%02d:%02d.000Z", (sec_ / 60) % 60, sec_ % 60); }

  nlohmann::json Entry(const std::string& type, const std::string& uuid, const std::string& parent,
                       nlohmann::json content) {
    nlohmann::json j;
    // An empty parent becomes JSON null, which is how a root entry is marked.
    j["parentUuid"] = parent.empty() ? nlohmann::json(nullptr) : nlohmann::json(parent);
    j["isSidechain"] = false;
    j["sessionId"] = sessionId_;
    j["cwd"] = "/work/app";
    j["gitBranch"] = "main";
    j["type"] = type;
    j["message"] = {{"role", type}, {"content", std::move(content)}};
    // Passing an empty uuid leaves the key out entirely, so tests can build entries that have no
    // id.
    if (!uuid.empty()) j["uuid"] = uuid;
    j["timestamp"] = Ts();
    // The clock advances on every Entry call, even when the entry is never added to lines_.
    ++sec_;
    return j;
  }

  std::string User(const std::string& uuid, const std::string& parent, nlohmann::json content) {
    return Add(Entry("user", uuid, parent, std::move(content)));
  }
  std::string Assistant(const std::string& uuid, const std::string& parent, nlohmann::json content,
                        nlohmann::json usage = nullptr) {
    nlohmann::json j = Entry("assistant", uuid, parent, std::move(content));
    j["message"]["model"] = "claude-test-1";
    // The usage key is left out unless the caller supplies a value, since the default is null.
    if (!usage.is_null()) j["message"]["usage"] = std::move(usage);
    return Add(std::move(j));
  }
  // A tool call by the assistant and the user entry carrying its result.
  void ToolRound(const std::string& callUuid, const std::string& parent, const std::string& resultUuid,
                 const std::string& toolId, const std::string& tool, nlohmann::json input,
                 const std::string& result) {
    // The result entry is parented to callUuid and echoes toolId, which ties the pair together. A
    // round uses two seconds and always reports usage of 10 input and 3 output tokens.
    Assistant(callUuid, parent,
              nlohmann::json::array({{{"type", "tool_use"}, {"id", toolId}, {"name", tool}, {"input", input}}}),
              {{"input_tokens", 10}, {"output_tokens", 3}});
    User(resultUuid, callUuid,
         nlohmann::json::array({{{"type", "tool_result"}, {"tool_use_id", toolId}, {"content", result}}}));
  }
  std::string Raw(nlohmann::json j) {
    // A caller-given timestamp is kept, but the clock still advances so that later entries stay
    // one second apart.
    if (!j.contains("timestamp")) j["timestamp"] = Ts();
    ++sec_;
    return Add(std::move(j));
  }
  std::string Add(nlohmann::json j) {
    // Each entry is stored as compact one-line JSON, making one transcript line.
    lines_.push_back(j.dump());
    return lines_.back();
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string Text(size_t from = 0, size_t to = std::string::npos) const {
    std::string out;
    // This is the half-open range [from, to), with each line ending in a newline. The default to
    // takes every line, and a from past the end gives an empty string.
    for (size_t i = from; i < lines_.size() && i < to; ++i) out += lines_[i] + "\n";
    return out;
  }

 private:
  std::string sessionId_;
  int sec_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace quorlant::parser::testing
