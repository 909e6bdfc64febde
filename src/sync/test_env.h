// Test helpers of package sync (included only by *_test.cpp files): a
// temporary home with a session directory for every file-based agent, an
// archive in it, and builders of transcript lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "parser/agents.h"
#include "platform/fs_testing.h"
#include "sync/engine.h"
#include "util/context.h"

namespace quorlant::sync::testing {

using nlohmann::json;

// Joins texts in order. The elements of a braced list are evaluated left to
// right, unlike the operands of "+", so line builders called inside it
// produce their lines in the written order.
inline std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// A fresh directory with the agents' folders and an archive; removed at the end.
// Every file-based row of the agent table gets one folder (OpenCode, read
// from its own database, gets none).
class SyncEnv {
 public:
  SyncEnv() {
    claudeDir = tmp_.path() + "/claude/projects";
    codexDir = tmp_.path() + "/codex/sessions";
    for (const parser::AgentDef& def : parser::Registry()) {
      if (!def.FileBased) continue;
      std::string dir = def.Type == parser::AgentClaude  ? claudeDir
                        : def.Type == parser::AgentCodex ? codexDir
                                                         : tmp_.path() + "/" + def.Type.str();
      std::filesystem::create_directories(dir);
      dirs_[def.Type] = {dir};
    }
    db = Open(tmp_.path() + "/sessions.db");
  }
  ~SyncEnv() {
    engine.reset();
    db.reset();
  }

  static std::unique_ptr<db::DB> Open(const std::string& path) {
    util::Result<std::unique_ptr<db::DB>> d = db::DB::Open(path);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? std::move(*d) : nullptr;
  }

  AgentDirs Dirs() const { return dirs_; }
  // The folder of one agent.
  const std::string& Dir(const parser::AgentType& agent) const { return dirs_.at(agent).front(); }

  // An engine over this environment's archive (made on first use).
  Engine& Eng() {
    if (!engine) engine = NewEngine(db.get(), Dirs(), "local", {});
    return *engine;
  }

  SyncStats Sync() { return Eng().SyncAll(util::Context::Background()); }

  const std::string& root() const { return tmp_.path(); }

  // Writes (or replaces) a file, creating its folders, and gives it a
  // modification time of its own so that every change is visible.
  std::string Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    Bump(path);
    return path;
  }
  void Append(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
    Bump(path);
  }
  void Bump(const std::string& path) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = 1700000000 + (++clock_);
    ts[0].tv_nsec = ts[1].tv_nsec = 123456789;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  // A file that no one can read, root included: a link to this process's
  // own memory, whose first page is never mapped (reading fails with EIO).
  // Bump changes its time like any file's.
  std::string Unreadable(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink("/proc/self/mem", path);
    Bump(path);
    return path;
  }

  std::string ClaudeFile(const std::string& project, const std::string& name) const {
    return claudeDir + "/" + project + "/" + name;
  }
  std::string CodexFile(const std::string& uuid) const {
    return codexDir + "/2025/03/01/rollout-2025-03-01T10-00-00-" + uuid + ".jsonl";
  }

  // Statements on the archive's write connection, in one transaction.
  void Exec(const std::string& sql) {
    util::Error err = db->Update([&](db::Conn& tx) { return tx.Exec(sql); });
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }
  int64_t QueryInt(const std::string& sql) {
    util::Result<db::Pool::Lease> lease = db->Reader()->Acquire();
    EXPECT_TRUE(lease.ok());
    if (!lease.ok()) return -1;
    util::Result<db::Stmt> st = (*lease)->Prepare(sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.error().message();
    if (!st.ok()) return -1;
    util::Result<bool> row = st->Step();
    return row.ok() && *row ? st->Int(0) : -1;
  }

  std::string claudeDir, codexDir;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<Engine> engine;

 private:
  platform::testing::TempDir tmp_;
  AgentDirs dirs_;
  int clock_ = 0;
};

// Claude Code transcript lines: entries chained by uuid, one second apart.
class ClaudeLines {
 public:
  explicit ClaudeLines(std::string sessionId) : sessionId_(std::move(sessionId)) {}

  std::string User(const json& content) { return Entry("user", content, nullptr); }
  std::string Assistant(const json& content, const json& usage = nullptr) {
    return Entry("assistant", content, usage);
  }
  // An assistant tool call and the user entry that carries its result.
  std::string ToolRound(const std::string& id, const std::string& tool, const json& input,
                        const std::string& result) {
    return Cat({Assistant(json::array({{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}}),
                          {{"input_tokens", 100 + seq_}, {"output_tokens", 7}}),
                User(json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}}))});
  }

 private:
  std::string Entry(const std::string& type, const json& content, const json& usage) {
    json j;
    j["parentUuid"] = last_.empty() ? json(nullptr) : json(last_);
    j["isSidechain"] = false;
    j["sessionId"] = sessionId_;
    j["cwd"] = "/nonexistent/work/app";
    j["gitBranch"] = "main";
    j["type"] = type;
    last_ = "u-" + std::to_string(++seq_);
    j["uuid"] = last_;
    j["timestamp"] = "2025-03-01T10:" + Two(seq_ / 60) + ":" + Two(seq_ % 60) + ".000Z";
    j["message"] = {{"role", type}, {"content", content}};
    if (type == "assistant") j["message"]["model"] = "claude-test-1";
    if (!usage.is_null()) j["message"]["usage"] = usage;
    return j.dump() + "\n";
  }
  static std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

  std::string sessionId_;
  std::string last_;
  int seq_ = 0;
};

// Codex rollout lines, one second apart.
class CodexLines {
 public:
  std::string Meta(const std::string& id, const std::string& originator = "codex_cli_rs") {
    return Line("session_meta", {{"id", id}, {"cwd", "/nonexistent/work/tool"}, {"originator", originator}});
  }
  std::string Turn(const std::string& model) { return Line("turn_context", {{"model", model}}); }
  std::string Message(const std::string& role, const std::string& text) {
    return Line("response_item",
                {{"type", "message"},
                 {"role", role},
                 {"content", json::array({{{"type", role == "user" ? "input_text" : "output_text"},
                                           {"text", text}}})}});
  }
  std::string Call(const std::string& callID, const std::string& cmd, const std::string& output) {
    return Cat({Line("response_item", {{"type", "function_call"},
                                       {"name", "shell"},
                                       {"call_id", callID},
                                       {"arguments", json({{"command", json::array({"bash", "-lc", cmd})}}).dump()}}),
                Line("response_item", {{"type", "function_call_output"}, {"call_id", callID}, {"output", output}})});
  }

 private:
  std::string Line(const std::string& type, const json& payload) {
    ++sec_;
    json j = {{"timestamp", "2025-03-01T11:00:" + std::string(sec_ < 10 ? "0" : "") + std::to_string(sec_) + ".5Z"},
              {"type", type},
              {"payload", payload}};
    return j.dump() + "\n";
  }
  int sec_ = 0;
};

// Everything stored for a session, one line per fact, for comparisons of
// two archives.
inline std::string Dump(db::DB& d, const std::string& id) {
  std::ostringstream os;
  util::Result<std::optional<store::Session>> s = d.GetSessionFull(util::Context::Background(), id);
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (!s.ok() || !*s) return "no session " + id;
  const store::Session& r = **s;
  os << "session " << r.ID << " project=" << r.Project << " agent=" << r.Agent
     << " msgs=" << r.MessageCount << " users=" << r.UserMessageCount
     << " started=" << r.StartedAt.value_or("-") << " ended=" << r.EndedAt.value_or("-")
     << " out=" << r.TotalOutputTokens << "/" << r.HasTotalOutputTokens
     << " peak=" << r.PeakContextTokens << "/" << r.HasPeakContextTokens
     << " size=" << r.FileSize.value_or(-1) << " rel=" << r.RelationshipType
     << " parent=" << r.ParentSessionID.value_or("-") << "\n";
  util::Result<std::vector<store::Message>> msgs = d.GetAllMessages(util::Context::Background(), id);
  EXPECT_TRUE(msgs.ok()) << msgs.error().message();
  if (!msgs.ok()) return os.str();
  for (const store::Message& m : *msgs) {
    os << m.Ordinal << " " << m.Role << " " << json(m.Content).dump() << " t=" << m.Timestamp
       << " model=" << m.Model << " ctx=" << m.ContextTokens << "/" << m.HasContextTokens
       << " out=" << m.OutputTokens << "/" << m.HasOutputTokens << " sys=" << m.IsSystem << "\n";
    for (const store::ToolCall& c : m.ToolCalls) {
      os << "  call " << c.ToolUseID << " " << c.ToolName << " " << c.Category << " "
         << c.InputJSON << " result=" << c.ResultContentLength << ":" << json(c.ResultContent).dump()
         << "\n";
      for (const store::ToolResultEvent& e : c.ResultEvents) {
        os << "    event " << e.AgentID << " " << json(e.Content).dump() << "\n";
      }
    }
  }
  return os.str();
}

// The archive a cold pass over only `path` (placed as in `env`) gives.
inline std::string ColdDump(const SyncEnv& env, const std::string& path, const std::string& id) {
  SyncEnv fresh;
  const std::string copy =
      fresh.root() + "/" + std::filesystem::relative(path, env.root()).string();
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(fresh.Sync().Failed, 0);
  return Dump(*fresh.db, id);
}

}  // namespace quorlant::sync::testing
