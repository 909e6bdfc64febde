/*
 * Checks IsAutomatedSession over a table of first messages: prompt openings match only exactly,
 * with case and the full stop, from the first byte; a marker phrase matches anywhere in the text;
 * empty and ordinary text do not match. It then checks OneShotAutomatedFilter for all four flag
 * combinations, with both pairs of boolean literals spliced in as given.
 */
#include "store/automated.h"

#include <gtest/gtest.h>

namespace quorlant::store {
namespace {

TEST(AutomatedTest, IsAutomatedSession) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"## Analysis Request\nlook at this", true},
      {"  ## Analysis Request", false},  // no trimming
      {"## analysis request", false},    // case matters
      {"You are a code reviewer.", true},
      {"You are a code reviewer", false},  // the prefix includes the full stop
      {"# Fix Request: the build", true},
      {"You are analyzing AI agent sessions. Summarise.", true},
      {"Please help. This was invoked by roborev to perform this review, thanks", true},
      {"", false},
      {"hello", false},
  };
  // The streamed text names the failing case, since every case shares this one assertion line.
  for (const Case& c : cases) EXPECT_EQ(IsAutomatedSession(c.text), c.want) << c.text;
}

TEST(AutomatedTest, OneShotAutomatedFilter) {
  EXPECT_EQ(OneShotAutomatedFilter(false, false, "1", "0"), "");
  // Hiding one-shot sessions alone still keeps an automated session that has one message, because
  // of the OR; only the automated flag hides those.
  EXPECT_EQ(OneShotAutomatedFilter(true, false, "1", "0"),
            "(user_message_count > 1 OR is_automated = 1)");
  EXPECT_EQ(OneShotAutomatedFilter(false, true, "1", "0"), "is_automated = 0");
  // With both flags set, the OR with is_automated is dropped: once automated sessions are hidden,
  // a one-shot session has to be hidden whatever its flag.
  EXPECT_EQ(OneShotAutomatedFilter(true, true, "TRUE", "FALSE"),
            "user_message_count > 1 AND is_automated = FALSE");
}

}  // namespace
}  // namespace quorlant::store
