/*
 * Tests the token-use command as a pure encoder and as a child process in a scratch World.
 * Transcripts in the agent's JSONL form are written under a project folder. The command is then
 * run, and its stdout, stderr and exit status are compared. One test starts a serve process first,
 * to show that the command then only reads.
 */
#include "quorlant/token_use.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quorlant/test_support.h"
#include "util/strings.h"

namespace quorlant::cmd {
namespace {

using testing::World;

// Covers each escape: angle brackets in the ID, and an ampersand and a line separator in the
// project. It also pins the key order and the two-blank indent.
TEST(EncodeTokenUse, IndentedWithHTMLCharactersEscaped) {
  tokenUseOutput out{.session_id = "s<1>",
                     .agent = "claude",
                     .project = "R&D\xe2\x80\xa8x",
                     .total_output_tokens = 12,
                     .peak_context_tokens = 3400,
                     .server_running = true};
  EXPECT_EQ(encodeTokenUse(out),
            "{\n  \"session_id\": \"s\\u003c1\\u003e\",\n  \"agent\": \"claude\",\n"
            "  \"project\": \"R\\u0026D\\u2028x\",\n  \"total_output_tokens\": 12,\n"
            "  \"peak_context_tokens\": 3400,\n  \"server_running\": true\n}\n");
}

// One prompt and `answers` assistant replies, each with 10 output tokens
// and a context that grows by 100 per reply.
std::string transcript(const std::string& id, int answers) {
  // Each record is one line; replies chain through parentUuid, so with answers 3 the parents are
  // u0, a1, a2.
  std::string t = util::Sprintf(
      R"({"type":"user","uuid":"u0","parentUuid":null,"sessionId":"%s","cwd":"/work/app",)"
      R"("timestamp":"2025-03-01T10:00:00.000Z","message":{"role":"user","content":"count"}})"
      "\n",
      id.c_str());
  std::string parent = "u0";
  for (int i = 1; i <= answers; ++i) {
    const std::string uuid = "a" + std::to_string(i);
    // Reply i reports input_tokens 100*i and output_tokens 10, so three replies give 30 output
    // tokens and a peak context of 300 in the tests below.
    t += util::Sprintf(
        R"({"type":"assistant","uuid":"%s","parentUuid":"%s","sessionId":"%s","cwd":"/work/app",)"
        R"("timestamp":"2025-03-01T10:00:%02d.000Z","message":{"role":"assistant","model":"m",)"
        R"("content":[{"type":"text","text":"%d"}],)"
        R"("usage":{"input_tokens":%d,"output_tokens":10}}})"
        "\n",
        uuid.c_str(), parent.c_str(), id.c_str(), i, i, 100 * i);
    parent = uuid;
  }
  return t;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Prepends the subcommand name; a child that does not finish within kStartLimit yields status -1.
Outcome tokenUse(const World& w, const std::vector<std::string>& args) {
  std::vector<std::string> a{"token-use"};
  a.insert(a.end(), args.begin(), args.end());
  auto child = w.Run(a);
  auto status = child->Wait(testing::kStartLimit);
  return {status.value_or(-1), child->Stdout(), child->Stderr()};
}

TEST(TokenUse, WithoutServerSyncsTheSessionFirst) {
  World w;
  const std::string file = w.claudeProject("-work-app") + "/tok1.jsonl";
  World::writeFile(file, transcript("tok1", 1));
  // One reply: 10 output tokens, peak context 100, and server_running false since no server was
  // started.
  Outcome first = tokenUse(w, {"tok1"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("\"session_id\": \"tok1\",\n  \"agent\": \"claude\""), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("\"total_output_tokens\": 10,\n  \"peak_context_tokens\": 100,\n"
                           "  \"server_running\": false\n}\n"),
            std::string::npos)
      << first.out;

  // The transcript grew since: the numbers follow.
  World::writeFile(file, transcript("tok1", 3));
  // The file now holds three replies; 30 and 300 prove that this run re-synced instead of reusing
  // the stored row.
  Outcome grown = tokenUse(w, {"tok1"});
  ASSERT_EQ(grown.status, 0) << grown.err;
  EXPECT_NE(grown.out.find("\"total_output_tokens\": 30,\n  \"peak_context_tokens\": 300,"),
            std::string::npos)
      << grown.out;
}

TEST(TokenUse, Failures) {
  World w;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case must exit 1 and leave stdout empty; the error text is matched as a substring of
  // stderr.
  const std::vector<Case> cases = {
      {{}, "usage: quorlant token-use <session-id>\n"},
      {{"a", "b"}, "usage: quorlant token-use <session-id>\n"},
      {{"no-such-session"}, "error: session not found: no-such-session\n"},
  };
  for (const Case& c : cases) {
    Outcome r = tokenUse(w, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The missing session was looked for in the agents' files first.
  Outcome missing = tokenUse(w, {"no-such-session"});
  // Even the unknown session goes through the sync first, which fails with this warning before the
  // not-found error.
  EXPECT_NE(missing.err.find("warning: sync failed: "), std::string::npos) << missing.err;
}

TEST(TokenUse, WithARunningServerOnlyReads) {
  World w;
  const std::string file = w.claudeProject("-work-app") + "/tok2.jsonl";
  World::writeFile(file, transcript("tok2", 1));
  // A free port and -no-browser keep the server to the test; waiting for "listening at" means the
  // server is up before token-use looks.
  auto serve = w.Run({"serve", "-port", std::to_string(testing::freePort()), "-no-browser"});
  ASSERT_TRUE(serve->WaitStdoutContains("listening at", testing::kStartLimit)) << serve->Stderr();
  Outcome r = tokenUse(w, {"tok2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"server_running\": true"), std::string::npos) << r.out;
  // No sync warning, because with a live server the sync is skipped.
  EXPECT_EQ(r.err.find("sync failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorlant::cmd
