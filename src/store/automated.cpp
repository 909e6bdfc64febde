/*
 * Recognises sessions that tools started, judging by the first message, and builds the SQL
 * condition that leaves out one-shot or automated sessions. The boolean literals are passed in so
 * that each store can write them in its own SQL.
 */
#include "store/automated.h"

namespace quorlant::store {

namespace {

constexpr std::string_view kAutomatedPrefixes[] = {
    "You are a code reviewer.",
    "You are a security code reviewer.",
    "You are a design reviewer.",
    "You are a code assistant. Your task is to address",
    "You are a code review insights analyst.",
    "You are reviewing whether an implementation matches",
    "You are a plan document reviewer.",
    "You are a spec document reviewer.",
    "You are summarizing a day of AI agent activity.",
    "You are analyzing AI agent sessions.",
    "## Analysis Request",
    "# Fix Request",
};

constexpr std::string_view kAutomatedMarkers[] = {
    "invoked by roborev to perform this review",
};

}  // namespace

bool IsAutomatedSession(std::string_view first_message) {
  for (std::string_view p : kAutomatedPrefixes) {
    // substr is clamped to the message length, so a shorter message simply compares unequal; the
    // match is case-sensitive and anchored at the very first character.
    if (first_message.substr(0, p.size()) == p) return true;
  }
  for (std::string_view m : kAutomatedMarkers) {
    // Markers can match anywhere in the message.
    if (first_message.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string OneShotAutomatedFilter(bool exclude_one_shot, bool exclude_automated,
                                   std::string_view true_literal,
                                   std::string_view false_literal) {
  std::string t(true_literal), f(false_literal);
  if (exclude_one_shot && exclude_automated) {
    return "user_message_count > 1 AND is_automated = " + f;
  }
  // When only one-shot sessions are excluded, automated sessions stay even with a single user
  // message.
  if (exclude_one_shot) return "(user_message_count > 1 OR is_automated = " + t + ")";
  if (exclude_automated) return "is_automated = " + f;
  // Neither exclusion gives an empty string, which callers must not add as a condition.
  return std::string();
}

}  // namespace quorlant::store
