// From the parser's records to the archive's rows: sessions, messages, tool
// calls paired with their results, and the summaries of result events.
// Internal to package sync.
//
// Pure functions: thread-safe, nothing fails.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/message.h"
#include "store/session.h"
#include "parser/types.h"
#include "sync/records.h"

namespace quorlant::sync {

// Tool categories whose calls keep no result text ("Read", "Glob", ...);
// empty when none is blocked.
using BlockedSet = std::set<std::string>;

// Trims each name, drops empty ones and writes the rest as the tool category
// names are written: first byte upper case, the rest lower case.
BlockedSet blockedCategorySet(const std::vector<std::string>& names);

// The session row of a parsed session (message counts as parsed; the
// writers replace them with the stored counts).
store::Session toDBSession(const pendingWrite& pw);

// The messages to store, in order, after pairing and filtering. The texts
// are moved out of pw.msgs, which is left without content: convert the
// session (toDBSession) first.
std::vector<store::Message> toDBMessages(const BlockedSet& blocked, pendingWrite& pw);

// The session and its messages as the writers store them (toDBSession,
// toDBMessages, setMessageCounts). Moves the texts out of pw.
convertedSession convertSession(const BlockedSet& blocked, pendingWrite& pw);

// Both move the texts out of their arguments.
std::vector<store::ToolCall> convertToolCalls(std::vector<parser::ParsedToolCall>& calls,
                                           const std::string& sessionID);
std::vector<store::ToolResultEvent> convertToolResultEvents(
    std::vector<parser::ParsedToolResultEvent>& events);

// True for a message the writers do not store: a user message that only
// carried tool results (blank content once they are paired with their calls).
bool isResultOnlyMessage(std::string_view role, bool hasToolResults, std::string_view content);
// How many of a session's parsed messages the writers store.
int storedMessageCount(const std::vector<parser::ParsedMessage>& msgs);

// Pairs results with calls, summarises result events, and drops user
// messages that only carried tool results.
void pairAndFilter(std::vector<store::Message>& msgs, const BlockedSet& blocked);
void pairToolResults(std::vector<store::Message>& msgs, const BlockedSet& blocked);
void pairToolResultEventSummaries(std::vector<store::Message>& msgs, const BlockedSet& blocked);
std::string summarizeToolResultEvents(const std::vector<store::ToolResultEvent>& events);

// Sets MessageCount and UserMessageCount (user role, not system) from the
// messages that will be stored.
void setMessageCounts(store::Session& s, const std::vector<store::Message>& stored);

}  // namespace quorlant::sync
