/*
 * Builds the prompt text for an insight from one page of the store's session list. It asks for one
 * session more than it will list, writes the instruction, a heading for the day or range and the
 * project, a block per session, a count line when more matched, a no-sessions line when none did,
 * and the user's request last.
 */
#include "insight/prompt.h"

#include "store/session.h"
#include "store/store.h"
#include "util/strings.h"

namespace quorlant::insight {

namespace {

constexpr int kMaxSessions = 50;
// Counted in code points, not bytes.
constexpr size_t kFirstMessageChars = 200;

// The first `n` code points of UTF-8 text, with "..." when more followed.
std::string clipChars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are skipped, so each code point is
    // counted once at its lead byte. For "aéb" with n = 2: a makes 1, é's lead byte makes 2, its
    // second byte is skipped, and at b the count is 2, giving "aé...". Text of exactly n code
    // points comes back unchanged.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == n) return s.substr(0, i) + "...";
    ++chars;
  }
  return s;
}

void appendSession(std::string* out, int number, const store::Session& s) {
  *out += util::Sprintf("### Session %d\n", number);
  *out += "- ID: " + s.ID + "\n";
  *out += "- Project: " + s.Project + "\n";
  *out += "- Agent: " + s.Agent + "\n";
  // Absent optional fields drop their whole line rather than printing an empty value.
  if (s.StartedAt) *out += "- Started: " + *s.StartedAt + "\n";
  if (s.EndedAt) *out += "- Ended: " + *s.EndedAt + "\n";
  *out += util::Sprintf("- Messages: %d\n", s.MessageCount);
  if (s.FirstMessage)
    *out += "- First message: " + clipChars(*s.FirstMessage, kFirstMessageChars) + "\n";
  *out += "\n";
}

}  // namespace

util::Result<std::string> BuildPrompt(const util::Context& ctx, store::Store& store,
                                      const std::string& dateFrom, const std::string& dateTo,
                                      const std::string& project, const std::string& userRequest,
                                      const std::string& instruction) {
  store::SessionFilter filter;
  filter.DateFrom = dateFrom;
  filter.DateTo = dateTo;
  filter.Project = project;
  // One more than is listed, to learn whether any were left out.
  filter.Limit = kMaxSessions + 1;
  auto page = store.ListSessions(ctx, filter);
  if (!page.ok()) return util::Error::Wrap("querying sessions", page.error());

  const bool oneDay = dateFrom == dateTo;
  std::string out;
  if (!instruction.empty()) out += instruction + "\n";
  out += oneDay ? "\n## Date: " + dateFrom : "\n## Date Range: " + dateFrom + " to " + dateTo;
  out += "\n\n";
  if (!project.empty()) out += "## Project: " + project + "\n\n";
  out += "## Sessions\n\n";
  const auto& sessions = page->Sessions;
  for (size_t i = 0; i < sessions.size() && i < kMaxSessions; ++i) {
    appendSession(&out, int(i) + 1, sessions[i]);
  }
  // The total comes from the store's count, not from the at most 51 sessions fetched.
  if (sessions.size() > kMaxSessions) {
    out += util::Sprintf("(Showing %d of %d sessions; remaining sessions omitted)\n\n",
                         kMaxSessions, page->Total);
  }
  if (sessions.empty()) {
    // No blank line follows, so a user request heading comes right after this line.
    out +=
        oneDay ? "No sessions found for this date.\n" : "No sessions found for this date range.\n";
  }
  if (!userRequest.empty()) {
    out += "## User Query\n\n";
    out +=
        "The user has provided the following specific request. Prioritize addressing this in "
        "your response:\n\n";
    out += userRequest + "\n";
  }
  return out;
}

}  // namespace quorlant::insight
