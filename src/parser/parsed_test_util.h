// Test helper: parsed messages as one line of text each, every field the
// document parsers fill included, so that a whole transcript compares in one
// expectation. Used only by the *_test.cpp files of this package.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "parser/types.h"

namespace quorlant::parser::testing {

// 0 user "text" len=4 t=2025-... think=0 tool=0 model=m usage={..} ctx=1 out=2
//   call{id,name,category,input} result{id,length,raw}
inline std::string DescribeMessage(const ParsedMessage& m) {
  std::ostringstream os;
  os << m.Ordinal << " " << m.Role << " " << nlohmann::json(m.Content).dump()
     << " len=" << m.ContentLength
     << " t=" << (m.Timestamp.IsZero() ? "-" : m.Timestamp.FormatRFC3339Nano())
     << " think=" << m.HasThinking << " tool=" << m.HasToolUse << " model=" << m.Model
     << " usage=" << m.TokenUsage << " ctx=" << m.ContextTokens << " out=" << m.OutputTokens;
  for (const ParsedToolCall& c : m.ToolCalls) {
    os << " call{" << c.ToolUseID << "," << c.ToolName << "," << c.Category << ","
       << c.InputJSON << "}";
  }
  for (const ParsedToolResult& r : m.ToolResults) {
    os << " result{" << r.ToolUseID << "," << r.ContentLength << "," << r.ContentRaw << "}";
  }
  return os.str();
}

inline std::vector<std::string> DescribeMessages(const std::vector<ParsedMessage>& ms) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : ms) out.push_back(DescribeMessage(m));
  return out;
}

}  // namespace quorlant::parser::testing
