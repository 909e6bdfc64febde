#include "parser/claude_parser.h"

#include <cerrno>
#include <deque>
#include <unordered_map>

#include "parser/claude_entries.h"
#include "parser/fs.h"
#include "parser/jsonl.h"
#include "parser/project.h"
#include "platform/file_facts.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

constexpr int kMinForkUserEntries = 4;  // a side branch needs more than 3 user entries

// Entries in file order. A deque never moves its elements while growing, so
// reading a large transcript costs no reallocation copies, and views into
// the entries' uuids stay valid.
using dagEntries = std::deque<dagEntry>;

// What the whole-file pass collects besides the entries.
struct ParseContext {
  std::string stem;
  std::string project;
  std::string machine;
  std::string parentSessionID;
  util::Time fileEarliest, fileLatest;
  FileInfo file;
  std::unordered_map<std::string, std::string> taskMap;
};

// Task-map material of a queued task: its tool-use id and task id, from the
// queued text read as JSON or, failing that, from its XML-ish tags.
void readQueuedTask(const ClaudeLineFields& f, ParseContext* ctx) {
  if (jsonText(f.operation) != "enqueue") return;
  std::string text = jsonText(f.content);
  if (text.empty()) return;
  std::string toolUseID, taskID;
  if (util::JsonValid(text)) {
    util::JsonValue doc = util::JsonValue::Of(text);
    toolUseID = jsonText(doc.Get("tool_use_id"));
    taskID = jsonText(doc.Get("task_id"));
  }
  if (toolUseID.empty() || taskID.empty()) {
    auto group = [&text](std::string_view open, std::string_view close) -> std::optional<std::string> {
      size_t from = 0;
      for (;;) {
        size_t i = text.find(open, from);
        if (i == std::string::npos) return std::nullopt;
        size_t s = i + open.size(), j = s;
        while (j < text.size() && text[j] != '<') ++j;
        if (j > s && text.compare(j, close.size(), close) == 0) return text.substr(s, j - s);
        from = i + 1;
      }
    };
    if (auto v = group("<task-id>", "</task-id>")) taskID = *v;
    if (auto v = group("<tool-use-id>", "</tool-use-id>")) toolUseID = *v;
  }
  if (!toolUseID.empty() && !taskID.empty()) ctx->taskMap[toolUseID] = "agent-" + taskID;
}

void readAgentProgress(const ClaudeLineFields& f, ParseContext* ctx) {
  if (jsonText(f.data.Get("type")) != "agent_progress") return;
  std::string toolUseID = jsonText(f.parentToolUseID);
  std::string agentID = jsonText(f.data.Get("agentId"));
  if (!toolUseID.empty() && !agentID.empty()) ctx->taskMap[toolUseID] = "agent-" + agentID;
}

// Builds one session from entries taken in `order` (positions into entries;
// each entry is used by at most one session, so its message is moved out).
ParseResult buildSession(dagEntries& entries, const std::vector<int>& order,
                         const ParseContext& ctx, std::string id, std::string parentID,
                         RelationshipType rel, bool fileWideTimes) {
  ParseResult r;
  util::Time first, last;
  for (int pos : order) {
    dagEntry& e = entries[static_cast<size_t>(pos)];
    if (!e.timestamp.IsZero()) {
      if (first.IsZero()) first = e.timestamp;
      last = e.timestamp;
    }
    if (!e.message) continue;
    ParsedMessage m = std::move(*e.message);
    e.message.reset();
    m.Ordinal = static_cast<int>(r.Messages.size());
    r.Messages.push_back(std::move(m));
  }
  annotateSubagentSessions(&r.Messages, ctx.taskMap);

  ParsedSession& s = r.Session;
  s.ID = std::move(id);
  s.Project = ctx.project;
  s.Machine = ctx.machine;
  s.Agent = AgentClaude;
  s.ParentSessionID = std::move(parentID);
  s.RelationshipType = std::move(rel);
  if (fileWideTimes) {
    s.StartedAt = earlierTime(ctx.fileEarliest, first);
    s.EndedAt = laterTime(ctx.fileLatest, last);
  } else {
    s.StartedAt = first;
    s.EndedAt = last;
  }
  s.File = ctx.file;
  for (const ParsedMessage& m : r.Messages) {
    if (m.Role == RoleUser && !m.Content.empty()) {
      if (s.UserMessageCount == 0) {
        std::string oneLine = m.Content;
        for (char& c : oneLine) {
          if (c == '\n') c = ' ';
        }
        s.FirstMessage = truncate(oneLine, 300);
      }
      ++s.UserMessageCount;
    }
    s.TotalOutputTokens += m.OutputTokens;
    if (m.ContextTokens > s.PeakContextTokens) s.PeakContextTokens = m.ContextTokens;
  }
  s.MessageCount = static_cast<int>(r.Messages.size());
  return r;
}

std::vector<ParseResult> parseLinear(dagEntries& entries, const ParseContext& ctx) {
  std::vector<int> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = static_cast<int>(i);
  std::vector<ParseResult> out;
  out.push_back(buildSession(entries, order, ctx, ctx.stem, ctx.parentSessionID, RelNone, true));
  return out;
}

// Children lists in compressed form: the children of node n are
// items[start[n] .. start[n+1]), in ascending position (file) order.
struct Adjacency {
  std::vector<int> start;
  std::vector<int> items;
  size_t count(int n) const { return static_cast<size_t>(start[n + 1] - start[n]); }
  const int* begin(int n) const { return items.data() + start[n]; }
};

// Groups `owner[p]` (an index below `nodes`, or -1 for none) into lists.
Adjacency groupByOwner(const std::vector<int>& owner, size_t nodes) {
  Adjacency a;
  a.start.assign(nodes + 1, 0);
  for (int o : owner) {
    if (o >= 0) ++a.start[static_cast<size_t>(o) + 1];
  }
  for (size_t n = 0; n < nodes; ++n) a.start[n + 1] += a.start[n];
  a.items.resize(static_cast<size_t>(a.start[nodes]));
  std::vector<int> fill(a.start.begin(), a.start.end() - 1);
  for (size_t p = 0; p < owner.size(); ++p) {
    if (owner[p] >= 0) a.items[static_cast<size_t>(fill[static_cast<size_t>(owner[p])]++)] = static_cast<int>(p);
  }
  return a;
}

struct Branch {
  std::vector<int> positions;
  std::string id;
  std::string parentID;
};

// The tree walk. Entries are linked by uuid; the children of an entry are the
// entries whose parentUuid is its uuid, in file order. Duplicate uuids can
// turn those links into a graph with shared children or cycles, so a
// breadth-first pass from the root first picks one tree over the entries
// (each entry is reached at most once); for a well-formed transcript that
// tree is exactly the uuid tree. Subtree user counts are then computed
// bottom-up once, and the branch walk runs on an explicit stack, so neither
// loops nor recursion depth depend on the input.
std::vector<ParseResult> parseDAG(dagEntries& entries, const ParseContext& ctx) {
  const size_t n = entries.size();
  // Node per distinct uuid.
  std::unordered_map<std::string_view, int> nodeOf;
  nodeOf.reserve(n * 2);
  std::vector<int> node(n);
  for (size_t p = 0; p < n; ++p) {
    auto [it, inserted] = nodeOf.try_emplace(entries[p].uuid, static_cast<int>(nodeOf.size()));
    node[p] = it->second;
  }
  int root = -1;
  int roots = 0;
  std::vector<int> parentNode(n, -1);
  for (size_t p = 0; p < n; ++p) {
    const std::string& parent = entries[p].parentUuid;
    if (parent.empty()) {
      ++roots;
      root = static_cast<int>(p);
      continue;
    }
    auto it = nodeOf.find(parent);
    if (it == nodeOf.end()) return parseLinear(entries, ctx);  // dangling parent
    parentNode[p] = it->second;
  }
  if (roots != 1) return parseLinear(entries, ctx);

  const Adjacency byUuid = groupByOwner(parentNode, nodeOf.size());

  // One tree over the positions reachable from the root.
  std::vector<int> treeParent(n, -1);
  std::vector<char> reached(n, 0);
  std::vector<int> bfs;
  bfs.reserve(n);
  bfs.push_back(root);
  reached[static_cast<size_t>(root)] = 1;
  for (size_t qi = 0; qi < bfs.size(); ++qi) {
    int p = bfs[qi];
    int u = node[static_cast<size_t>(p)];
    const int* kids = byUuid.begin(u);
    for (size_t k = 0; k < byUuid.count(u); ++k) {
      int c = kids[k];
      if (reached[static_cast<size_t>(c)]) continue;
      reached[static_cast<size_t>(c)] = 1;
      treeParent[static_cast<size_t>(c)] = p;
      bfs.push_back(c);
    }
  }
  const Adjacency tree = groupByOwner(treeParent, n);
  // Entries the walk from the root never reaches hang in a loop of parent
  // links; no branch can hold them.
  const int inCycle = static_cast<int>(n - bfs.size());

  // User entries in each subtree, children before parents.
  std::vector<int64_t> users(n, 0);
  for (size_t qi = bfs.size(); qi-- > 0;) {
    int p = bfs[qi];
    users[static_cast<size_t>(p)] += entries[static_cast<size_t>(p)].isUser ? 1 : 0;
    if (treeParent[static_cast<size_t>(p)] >= 0) {
      users[static_cast<size_t>(treeParent[static_cast<size_t>(p)])] += users[static_cast<size_t>(p)];
    }
  }

  // The branch walk. A frame walks one branch; at a branch point whose first
  // child carries enough user entries, every later child starts a fork that
  // is walked (and recorded) before this branch goes on with the first child,
  // so forks inside a fork are recorded before the fork holding them.
  struct Frame {
    Branch branch;
    int next;                  // position to append next, or -1 when done
    std::vector<int> pending;  // fork starts still to walk, in order
    size_t pendingAt = 0;
    int resume = -1;           // where the branch continues after its forks
  };
  std::vector<Frame> stack;
  std::vector<Branch> forks;
  Branch mainBranch;
  stack.push_back(Frame{{{}, ctx.stem, ctx.parentSessionID}, root, {}, 0, -1});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.pendingAt < f.pending.size()) {
      int c = f.pending[f.pendingAt++];
      std::string forkID = ctx.stem + "-" + entries[static_cast<size_t>(c)].uuid;
      std::string parentID = f.branch.id;
      stack.push_back(Frame{{{}, std::move(forkID), std::move(parentID)}, c, {}, 0, -1});
      continue;
    }
    if (f.resume >= 0) {
      f.next = f.resume;
      f.resume = -1;
      f.pending.clear();
      f.pendingAt = 0;
    }
    while (f.next >= 0) {
      int p = f.next;
      f.branch.positions.push_back(p);
      size_t nkids = tree.count(p);
      const int* kids = tree.begin(p);
      if (nkids == 0) {
        f.next = -1;
      } else if (nkids == 1) {
        f.next = kids[0];
      } else if (users[static_cast<size_t>(kids[0])] >= kMinForkUserEntries) {
        f.pending.assign(kids + 1, kids + nkids);
        f.resume = kids[0];
        f.next = -1;
      } else {
        f.next = kids[nkids - 1];
      }
    }
    if (f.resume >= 0) continue;  // walk the forks first
    Branch done = std::move(f.branch);
    stack.pop_back();
    if (stack.empty()) {
      mainBranch = std::move(done);
    } else {
      forks.push_back(std::move(done));
    }
  }

  std::vector<ParseResult> out;
  out.reserve(forks.size() + 1);
  out.push_back(buildSession(entries, mainBranch.positions, ctx, std::move(mainBranch.id),
                             std::move(mainBranch.parentID), RelNone, true));
  for (Branch& b : forks) {
    out.push_back(buildSession(entries, b.positions, ctx, std::move(b.id), std::move(b.parentID),
                               RelFork, false));
  }
  out.front().Warnings.EntriesInCycle = inCycle;
  return out;
}

}  // namespace

std::string ClaudeSessionID(const std::string& path) {
  std::string base = PathBase(path);
  if (util::EndsWith(base, ".jsonl")) base.resize(base.size() - 6);
  return base;
}

util::Result<std::vector<ParseResult>> ParseDiscoveredClaudeSession(
    const std::string& path, const std::string& projectFolder, const std::string& machine) {
  return ParseClaudeSession(path, projectOfTranscript(projectFolder, ExtractClaudeProjectHints(path)),
                            machine);
}

util::Result<std::vector<ParseResult>> ParseClaudeSession(const std::string& path,
                                                          const std::string& project,
                                                          const std::string& machine) {
  util::Result<platform::FileFacts> st = platform::StatFile(path);
  if (!st.ok()) return util::Error::Wrap("stat " + path, st.error());
  ParseContext ctx;
  ctx.stem = ClaudeSessionID(path);
  ctx.project = project;
  ctx.machine = machine;
  ctx.file.Path = path;
  ctx.file.Size = st->Size;
  ctx.file.Mtime = st->MtimeNanos;

  int fd = OpenRegularFile(path);
  if (fd < 0) return util::Error::Wrap("open " + path, OpenFailure(errno));
  lineReader reader(fd, /*ownFd=*/true);

  dagEntries entries;
  bool sessionIDSeen = false;
  bool allHaveUuid = true, anyHasUuid = false;
  while (std::optional<std::string> line = reader.nextJSON()) {
    ClaudeLineFields f = readClaudeLineFields(*line);
    util::Time ts = extractTimestamp(f);
    if (!ts.IsZero()) {
      ctx.fileEarliest = earlierTime(ctx.fileEarliest, ts);
      ctx.fileLatest = laterTime(ctx.fileLatest, ts);
    }
    const std::string kind = jsonText(f.type);
    if (kind == "queue-operation") {
      readQueuedTask(f, &ctx);
    } else if (kind == "progress") {
      readAgentProgress(f, &ctx);
    } else if (kind == "user" || kind == "assistant") {
      if (!sessionIDSeen) {
        std::string sid = jsonText(f.sessionId);
        if (!sid.empty()) {
          sessionIDSeen = true;
          if (sid != ctx.stem) ctx.parentSessionID = std::move(sid);
        }
      }
      dagEntry e = makeDagEntry(f, kind == "user", static_cast<int>(entries.size()), ts);
      if (e.uuid.empty()) {
        allHaveUuid = false;
      } else {
        anyHasUuid = true;
      }
      entries.push_back(std::move(e));
    }
  }
  if (!reader.err().ok()) return util::Error::Wrap("reading " + path, reader.err());

  std::vector<ParseResult> out =
      anyHasUuid && allHaveUuid ? parseDAG(entries, ctx) : parseLinear(entries, ctx);
  out.front().Warnings.LinesOverLimit = reader.skipped().LinesOverLimit;
  out.front().Warnings.LinesNotJSON = reader.skipped().LinesNotJSON;
  return out;
}

}  // namespace quorlant::parser
