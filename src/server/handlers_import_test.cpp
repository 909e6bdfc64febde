// Upload, chat-export import and assets over loopback with a real HTTP
// client, against a real archive.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "importer/zip_testing.h"
#include "platform/fs_testing.h"
#include "server/api_test_env.h"

namespace quorlant::server {
namespace {

using namespace testing;
using importer::testing::ClaudeAIExport;
using importer::testing::ReadWholeFile;
using importer::testing::WriteZip;
using importer::testing::ZipEntry;
namespace fs = std::filesystem;

// Builds one conversation in the export's mapping shape: node "a" has a null parent and holds the
// user message, whose parts are an image pointer followed by text, and node "b" is the assistant
// reply under "a". current_node names "b", the leaf. The test passes an empty pointer for a
// conversation that has no image file in the ZIP.
json ChatGPTConversation(const std::string& id, const std::string& pointer) {
  json user = {{"author", {{"role", "user"}}},
               {"content",
                {{"content_type", "multimodal_text"},
                 {"parts",
                  {{{"content_type", "image_asset_pointer"}, {"asset_pointer", pointer}},
                   "what is this"}}}}};
  json answer = {{"author", {{"role", "assistant"}}},
                 {"content", {{"content_type", "text"}, {"parts", {"a cat"}}}}};
  return {{"conversation_id", id},
          {"title", "Cat"},
          {"create_time", 1700000000},
          {"current_node", "b"},
          {"mapping",
           {{"a", {{"parent", nullptr}, {"message", user}}},
            {"b", {{"parent", "a"}, {"message", answer}}}}}};
}

// Every test gets fresh directories. tmp becomes the process's temporary directory through
// TmpdirOverride. data is the server's DataDir, and work holds the archives the tests build.
class ImportAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is built here, after every member exists. The lambda points the config's DataDir
    // at data, so uploads and assets land in a directory the test owns.
    api = std::make_unique<ApiServer>(env.db.get(), nullptr, std::vector<Option>{},
                                      [&](config::Config& c) { c.DataDir = data.path(); });
  }

  // A multipart POST of `content` as the part "file" named `filename`.
  httplib::Result Upload(const std::string& path, const std::string& filename,
                         const std::string& content, bool sse = false,
                         const std::string& field = "file") {
    // Each call opens its own client. The 60-second read timeout gives a slow import time to
    // finish before the client gives up.
    httplib::Client cli("127.0.0.1", api->port());
    cli.set_read_timeout(60, 0);
    httplib::Headers h = {{"Origin", api->origin()}};
    // With sse set, the request asks for an event stream. The Claude test uses this to get
    // progress events instead of a single JSON body.
    if (sse) h.emplace("Accept", "text/event-stream");
    // Only one part is sent, named by field. The "no file part" case passes "other", so the form
    // has no "file" part at all.
    httplib::MultipartFormDataItems items = {
        {field, content, filename, "application/octet-stream"}};
    return cli.Post(path.c_str(), h, items);
  }

  // Entries left in the temporary directory.
  int Leftovers() {
    // A non-zero count means an import left its saved upload or unpacked files in the overridden
    // temporary directory.
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) n++;
    return n;
  }

  // Declaration order matters: tmp must be built before tmpdir, whose initializer reads
  // tmp.path().
  platform::testing::TempDir tmp, data, work;
  sync::testing::SyncEnv env;
  importer::testing::TmpdirOverride tmpdir{tmp.path()};
  std::unique_ptr<ApiServer> api;
};

TEST_F(ImportAPI, ChatGPTZipEndToEndWithItsImage) {
  // Offsets 1 to 3 of these bytes spell "PNG", which the range request below checks.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string zip = work / "export.zip";
  WriteZip(zip, {{"conversations.json",
                  json::array({ChatGPTConversation("c1", "file-service://file-cat")}).dump()},
                 {"file-cat-0123abcd-0123-4567-89ab-0123456789ab.png", png}});
  const std::string bytes = ReadWholeFile(zip);

  // The upper-case "Export.ZIP" is accepted, while a .json name is refused in RefusedRequests. So
  // the ZIP check ignores case.
  auto res = Upload("/api/v1/import/chatgpt", "Export.ZIP", bytes);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"imported\":1,\"updated\":0,\"skipped\":0,\"errors\":0}\n");
  EXPECT_EQ(Leftovers(), 0) << "the saved upload and the unpacked export are gone";

  Reply msgs = Get(*api, "/api/v1/sessions/chatgpt:c1/messages");
  ASSERT_EQ(msgs.status, 200) << msgs.body;
  const std::string content = msgs.value["messages"][0]["content"];
  const std::string prefix = "![image](asset://";
  ASSERT_TRUE(content.starts_with(prefix)) << content;
  const std::string name = content.substr(prefix.size(), content.find(')') - prefix.size());

  httplib::Client cli("127.0.0.1", api->port());
  auto img = cli.Get(("/api/v1/assets/" + name).c_str());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->status, 200);
  EXPECT_EQ(img->body, png);
  EXPECT_EQ(img->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(img->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(img->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  // Range "bytes=1-3" is inclusive, so three bytes come back with status 206.
  auto part = cli.Get(("/api/v1/assets/" + name).c_str(), {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "PNG");
  // Sending the first reply's Last-Modified as If-Modified-Since must give 304 with no body.
  auto later = cli.Get(("/api/v1/assets/" + name).c_str(),
                       {{"If-Modified-Since", img->get_header_value("Last-Modified")}});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 304);

  // The same bytes uploaded again count as skipped, not updated, because conversation c1 is
  // already stored unchanged.
  auto again = Upload("/api/v1/import/chatgpt", "export.zip", bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"imported\":0,\"updated\":0,\"skipped\":1,\"errors\":0}\n");

  // Re-packed with the export inside a folder.
  const std::string nested = work / "nested.zip";
  // c2 is a new conversation with an empty pointer and no image, so it counts as imported even
  // though conversations.json is one folder down.
  WriteZip(nested, {{"my-export/conversations.json",
                     json::array({ChatGPTConversation("c2", "")}).dump()}});
  auto inner = Upload("/api/v1/import/chatgpt", "nested.zip", ReadWholeFile(nested));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->body, "{\"imported\":1,\"updated\":0,\"skipped\":0,\"errors\":0}\n");
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(ImportAPI, ClaudeAIEventStream) {
  // ClaudeAIExport(n) yields an export with n conversations, as the counts below show.
  auto res = Upload("/api/v1/import/claude-ai", "conversations.json", ClaudeAIExport(2), true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A position of 0 means the Content-Type starts with text/event-stream, whatever parameters
  // follow.
  EXPECT_EQ(res->get_header_value("Content-Type").find("text/event-stream"), 0u);
  // Each conversation produces one progress frame with running totals, then comes one indexing
  // frame, then done with the final totals. Every frame ends with a blank line.
  EXPECT_EQ(res->body,
            "event: progress\ndata: {\"imported\":1,\"updated\":0,\"skipped\":0,\"errors\":0}\n\n"
            "event: progress\ndata: {\"imported\":2,\"updated\":0,\"skipped\":0,\"errors\":0}\n\n"
            "event: indexing\ndata: {}\n\n"
            "event: done\ndata: {\"imported\":2,\"updated\":0,\"skipped\":0,\"errors\":0}\n\n");

  // The same export as a ZIP with the file one folder down: nothing new.
  const std::string zip = work / "claude.zip";
  WriteZip(zip, {{"data-2024/conversations.json", ClaudeAIExport(2)}});
  // Without the event-stream Accept header, the reply is the plain JSON summary.
  auto again = Upload("/api/v1/import/claude-ai", "claude.zip", ReadWholeFile(zip));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"imported\":0,\"updated\":0,\"skipped\":2,\"errors\":0}\n");

  // A cut-off export is a failure, not a short success.
  const std::string whole = ClaudeAIExport(3);
  // Dropping the last 5 bytes leaves the JSON array unclosed. Only the start of the error message
  // is matched, because more text may follow it.
  auto cut = Upload("/api/v1/import/claude-ai", "conversations.json",
                    whole.substr(0, whole.size() - 5), true);
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->body.find("event: error\ndata: {\"error\":\"reading array: input truncated"),
            std::string::npos)
      << cut->body;
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(ImportAPI, RefusedRequests) {
  const std::string evil = work / "evil.zip";
  // The "../evil" entry points outside the extraction directory. The check after the loop confirms
  // nothing named evil was written beside the temporary directory.
  WriteZip(evil, {{"conversations.json", "[]"}, {"../evil", "x"}});
  const std::string empty = work / "empty.zip";
  WriteZip(empty, {{"readme.txt", "x"}});
  struct Case {
    const char* name;
    std::string path, filename, content, field;
    int status;
    std::string error;
  };
  // The last case returns 500, not 400: "{}" passes the upload checks and fails only inside the
  // import.
  const std::vector<Case> cases = {
      {"chatgpt needs a zip", "/api/v1/import/chatgpt", "conversations.json", "[]", "file", 400,
       "ChatGPT import requires a .zip file"},
      {"no file part", "/api/v1/import/chatgpt", "x.zip", "x", "other", 400,
       "missing 'file' field in form data"},
      {"traversal", "/api/v1/import/chatgpt", "evil.zip", ReadWholeFile(evil), "file", 400,
       "failed to extract zip: extracting ../evil: illegal path in zip: ../evil"},
      {"not a zip", "/api/v1/import/claude-ai", "x.zip", "plain text", "file", 400, ""},
      {"zip without conversations", "/api/v1/import/claude-ai", "e.zip", ReadWholeFile(empty),
       "file", 400, "no conversations.json found in zip"},
      {"claude not an array", "/api/v1/import/claude-ai", "c.json", "{}", "file", 500,
       "import failed: expected JSON array, got {"},
  };
  for (const Case& c : cases) {
    auto res = Upload(c.path, c.filename, c.content, false, c.field);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    // The body is parsed without exceptions, and its "error" field is read, with "" when absent.
    const std::string err = json::parse(res->body, nullptr, false).value("error", "");
    if (c.error.empty()) {
      // For "not a zip" only the prefix is fixed. The rest of the message is not pinned down by
      // this test.
      EXPECT_TRUE(err.starts_with("failed to extract zip: opening zip ")) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()).parent_path() / "evil"));
  EXPECT_EQ(Leftovers(), 0);

  // A plain JSON body with no multipart form is refused before any import starts.
  Reply plain = Call(*api, "POST", "/api/v1/import/claude-ai", "{}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.error(), "invalid multipart form");
}

TEST_F(ImportAPI, AssetNames) {
  platform::testing::MakeDir(data / "assets");
  platform::testing::WriteFile(data / "assets/abc.PNG", "png");
  platform::testing::WriteFile(data / "assets/abc.svg", "svg");
  // config.png sits one level above assets/. "..%2Fconfig.png" would reach it if the name were not
  // refused.
  platform::testing::WriteFile(data / "config.png", "secret");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/assets/abc.PNG", 200, "png"},
      {"/api/v1/assets/abc.svg", 403, "{\"error\":\"unsupported asset type\"}\n"},
      {"/api/v1/assets/noext", 403, "{\"error\":\"unsupported asset type\"}\n"},
      {"/api/v1/assets/a%2Fb.png", 400, "{\"error\":\"invalid filename\"}\n"},
      {"/api/v1/assets/..%2Fconfig.png", 400, "{\"error\":\"invalid filename\"}\n"},
      {"/api/v1/assets/missing.png", 404, "{\"error\":\"asset not found\"}\n"},
  };
  // abc.PNG is served, so the asset extension check ignores case. svg and names without an
  // extension are refused with 403, an encoded slash is refused with 400, and an unknown name gets
  // 404.
  for (const Case& c : cases) {
    Reply r = Get(*api, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(ImportAPI, UploadTranscript) {
  sync::testing::ClaudeLines lines("s-up");
  const std::string transcript = lines.User("fix the build") + lines.Assistant("done");
  // The project " web " is URL-encoded with spaces around it. The reply and the saved path both
  // show it trimmed to "web".
  auto res = Upload("/api/v1/sessions/upload?project=%20web%20", "s-up.jsonl", transcript);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body,
            "{\"session_id\":\"s-up\",\"project\":\"web\",\"machine\":\"remote\","
            "\"messages\":2,\"sessions\":1}\n");
  // The transcript is stored byte for byte under uploads/<project>/<filename>.
  EXPECT_EQ(ReadWholeFile(data / "uploads/web/s-up.jsonl"), transcript);
  Reply s = Get(*api, "/api/v1/sessions/s-up");
  EXPECT_EQ(s.value["machine"], "remote");
  EXPECT_EQ(s.value["message_count"], 2);

  struct Case {
    std::string query, filename;
    std::string error;
  } cases[] = {
      {"project=../x", "a.jsonl", "invalid project name"},
      {"project=", "a.jsonl", "project required"},
      {"project=p", "session.JSONL", "file must be .jsonl"},
      {"project=p", ".jsonl", "invalid filename"},
      {"project=p", "x.jsonl.jsonl", ""},
      {"project=p", ".hidden.jsonl", "invalid filename"},
  };
  for (const Case& c : cases) {
    auto r = Upload("/api/v1/sessions/upload?" + c.query, c.filename, transcript);
    ASSERT_TRUE(r) << c.filename;
    const std::string err = json::parse(r->body, nullptr, false).value("error", "");
    EXPECT_EQ(err, c.error) << c.query << " " << c.filename;
    // An empty expected error means the upload must succeed with 200. Any other case must fail
    // with 400.
    EXPECT_EQ(r->status, c.error.empty() ? 200 : 400) << c.query << " " << c.filename;
  }
}

}  // namespace
}  // namespace quorlant::server
