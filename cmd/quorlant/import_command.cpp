#include "quorlant/import_command.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "config/config.h"
#include "config/flags.h"
#include "db/db.h"
#include "importer/zip.h"
#include "quorlant/fatal.h"
#include "quorlant/signals.h"
#include "util/strings.h"

namespace quorlant::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// The export to read and what removes it when it was unpacked here.
struct ImportSource {
  std::string path;
  importer::ScopedCleanup cleanup;
};

bool isZipName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".zip";
}

util::Error resolveImportSource(const std::string& path, ImportSource* out) {
  if (!isZipName(path)) {
    out->path = path;
    return util::Error();
  }
  std::fprintf(stderr, "Unpacking %s...\n", path.c_str());
  auto x = importer::ExtractZip(path);
  if (!x.ok()) return x.error();
  out->path = x->Dir;
  out->cleanup.Reset(x->Cleanup);
  return util::Error();
}

// Progress on standard error, overwriting one line. A count that moves
// many times a second is shown a few times a second; the summary gives
// the final figures.
importer::ImportCallbacks progressCallbacks() {
  auto last = std::make_shared<Clock::time_point>();
  return importer::ImportCallbacks{[last](const importer::ImportStats& s) {
                                     const auto now = Clock::now();
                                     if (now - *last < std::chrono::milliseconds(100)) return;
                                     *last = now;
                                     std::fprintf(stderr, "\r%d conversations processed...",
                                                  s.Imported + s.Updated + s.Skipped);
                                     std::fflush(stderr);
                                   },
                                   [] {
                                     std::fputs("\rRebuilding search index...   ", stderr);
                                     std::fflush(stderr);
                                   }};
}

util::Error runClaudeAIImport(const util::Context& ctx, db::DB& database, const std::string& src,
                              importer::ImportStats* stats) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    return util::Error::Wrap("cannot access " + src, util::Error::New(std::strerror(errno)));
  }
  std::string file = src;
  if (S_ISDIR(st.st_mode)) {
    auto found = importer::FindConversationsJSON(src);
    if (!found.ok()) return found.error();
    file = *found;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Error::Wrap("opening " + file, util::Error::New(std::strerror(errno)));
  const importer::ImportCallbacks cb = progressCallbacks();
  return importer::ImportClaudeAI(ctx, database, in, &cb, stats);
}

util::Error runChatGPTImport(const util::Context& ctx, db::DB& database, const std::string& src,
                             const std::string& assets, importer::ImportStats* stats) {
  const importer::ImportCallbacks cb = progressCallbacks();
  return importer::ImportChatGPT(ctx, database, src, assets, &cb, stats);
}

}  // namespace

std::string importSummary(const importer::ImportStats& s) {
  std::string out = util::Sprintf("\rDone: %d processed", s.Imported + s.Updated + s.Skipped);
  std::vector<std::string> parts;
  if (s.Imported > 0) parts.push_back(util::Sprintf("%d new", s.Imported));
  if (s.Updated > 0) parts.push_back(util::Sprintf("%d updated", s.Updated));
  if (s.Skipped > 0) parts.push_back(util::Sprintf("%d skipped", s.Skipped));
  if (!parts.empty()) {
    out += " (";
    for (size_t i = 0; i < parts.size(); i++) out += (i > 0 ? ", " : "") + parts[i];
    out += ")";
  }
  out += "\n";
  if (s.Errors > 0) out += util::Sprintf("  %d errors\n", s.Errors);
  return out;
}

int runImport(const std::vector<std::string>& args) {
  config::FlagSet fs("import");
  std::string* type = fs.String("type", "", "Import type: claude-ai, chatgpt");
  if (util::Error err = fs.Parse(args)) {
    if (!err.Is(config::ErrHelp)) std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fprintf(stderr, "%s", fs.Usage().c_str());
    std::fflush(stderr);
    return 1;
  }
  if (type->empty() || fs.NArg() == 0) {
    std::fputs(
        "usage: quorlant import --type <type> <path>\n"
        "  --type   claude-ai or chatgpt\n"
        "  <path>   .zip file, directory, or .json (claude-ai only)\n",
        stderr);
    return 1;
  }
  // Known before anything is opened or unpacked.
  if (*type != "claude-ai" && *type != "chatgpt") {
    logFatalf("Unknown import type: %s (use claude-ai or chatgpt)", type->c_str());
  }
  util::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) logFatalf("loading config: %s", cfg.error().message().c_str());
  util::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cfg->DBPath);
  if (!opened.ok()) logFatalf("Error opening database: %s", opened.error().message().c_str());
  std::unique_ptr<db::DB> database = std::move(*opened);

  // Ctrl-C (or SIGTERM) stops the import at the next conversation rather
  // than killing the process: killed, it would leave an unpacked export of
  // any size in the temporary directory and the search index dropped. What
  // was stored stays; the same import run again skips it.
  std::unique_ptr<signalContext> signals = signalContext::Install(util::Context::Background());
  const util::Context& ctx = signals->ctx();

  // Every way out below removes what was unpacked: the fatal calls end the
  // process without running destructors, so the removal runs first.
  ImportSource src;
  if (util::Error err = resolveImportSource(fs.Args()[0], &src)) {
    logFatalf("Error: %s", err.message().c_str());
  }
  importer::ImportStats stats;
  util::Error err;
  if (*type == "chatgpt") {
    struct stat st {};
    if (::stat(src.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      src.cleanup.Run();
      logFatalf("ChatGPT import requires a directory (extracted zip or export folder)");
    }
    // The export's files may sit one folder down (a re-packed archive). A
    // failure names what the user gave, not the temporary folder of a zip.
    util::Result<std::string> root = importer::FindChatGPTExport(src.path);
    if (!root.ok()) {
      src.cleanup.Run();
      logFatalf("Import failed: no conversation files found in %s", fs.Args()[0].c_str());
    }
    err = runChatGPTImport(ctx, *database, *root, cfg->DataDir + "/assets", &stats);
  } else {
    err = runClaudeAIImport(ctx, *database, src.path, &stats);
  }
  src.cleanup.Run();
  signals->Restore();
  if (err && ctx.Done()) {
    std::fputs(importSummary(stats).c_str(), stderr);
    logFatalf(
        "Import interrupted: the conversations counted above are stored; run the same "
        "import again to add the rest");
  }
  if (err) {
    std::fputs("\n", stderr);
    logFatalf("Import failed: %s", err.message().c_str());
  }
  std::fputs(importSummary(stats).c_str(), stderr);
  std::fflush(stderr);
  (void)database->Close();
  return stats.Errors > 0 ? 1 : 0;
}

}  // namespace quorlant::cmd
