// Replay of VS Code Copilot operation logs: each kind of edit, what an edit
// that addresses nothing leaves alone, and the errors that stop a replay.
#include "parser/vscode_oplog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using nlohmann::json;

// The document the log builds, compared as JSON; "none" without one.
std::string Replay(const std::string& log) {
  // Goes through reconstructJSONLText under the name "log", so an error reads "error: " followed
  // by the message that names "log" where a path would stand.
  util::Result<std::optional<std::string>> doc = reconstructJSONLText("log", log);
  if (!doc.ok()) return "error: " + doc.error().message();
  if (!*doc) return "none";
  // The result is parsed and dumped again, and each case's want is treated the same way, so the
  // comparison does not depend on spacing or on the order members are written in.
  return json::parse(**doc).dump();
}

// Each case replays its own edits after the same kind-0 document, which holds a nested object, a
// null member, a list of scalars and a list of objects, so every edit kind meets a missing step, a
// null step, an index and a scalar.
TEST(VSCodeOpLog, EditsAppliedInPlace) {
  const std::string init =
      R"({"kind":0,"v":{"a":{"list":[1,2,3],"s":"x"},"n":null,"arr":[{"q":1}]}})"
      "\n";
  struct Case {
    const char* name;
    std::string edits;
    std::string want;  // the document after them
  } cases[] = {
      {"set replaces a member", R"({"kind":1,"k":["a","s"],"v":"y"})",
       R"({"a":{"list":[1,2,3],"s":"y"},"arr":[{"q":1}],"n":null})"},
      {"set creates the last member only", R"({"kind":1,"k":["a","new"],"v":[true]})",
       R"({"a":{"list":[1,2,3],"new":[true],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"set through a missing member does nothing", R"({"kind":1,"k":["b","c"],"v":1})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"set through a null member does nothing", R"({"kind":1,"k":["n","c"],"v":1})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"set at an array index (numeric key)", R"({"kind":1,"k":["a","list",1],"v":"two"})",
       R"({"a":{"list":[1,"two",3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"set at the array's length does nothing", R"({"kind":1,"k":["a","list","3"],"v":4})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"set below an array element", R"({"kind":1,"k":["arr",0,"q"],"v":2})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":2}],"n":null})"},
      {"set without a value is passed over", R"({"kind":1,"k":["a","s"]})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"push appends", R"({"kind":2,"k":["a","list"],"v":[4,5]})",
       R"({"a":{"list":[1,2,3,4,5],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"push inserts before i", R"({"kind":2,"k":["a","list"],"v":["i"],"i":1})",
       R"({"a":{"list":[1,"i",2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"push with a negative i inserts at the front",
       R"({"kind":2,"k":["a","list"],"v":[0],"i":-5})",
       R"({"a":{"list":[0,1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"push with i beyond the end appends", R"({"kind":2,"k":["a","list"],"v":[9],"i":99})",
       R"({"a":{"list":[1,2,3,9],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"push onto a missing member creates nothing", R"({"kind":2,"k":["a","none"],"v":[1]})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"push onto a non-array does nothing", R"({"kind":2,"k":["a","s"],"v":[1]})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"push of a non-array value does nothing", R"({"kind":2,"k":["a","list"],"v":7})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"delete removes a member", R"({"kind":3,"k":["a","s"]})",
       R"({"a":{"list":[1,2,3]},"arr":[{"q":1}],"n":null})"},
      {"delete on an array element does nothing", R"({"kind":3,"k":["a","list",0]})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"delete on a scalar's member does nothing", R"({"kind":3,"k":["a","s","x"]})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"an empty or missing path is passed over",
       R"({"kind":1,"k":[],"v":1})"
       "\n"
       R"({"kind":3})",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"unknown kinds, non-objects and broken lines are passed over",
       R"({"kind":7,"k":["a"],"v":1})"
       "\n"
       "[1,2]\n"
       R"({"kind":"1","k":["a"],"v":1})"
       "\n"
       R"({"kind":2,"k":["a","list"],"v":[1],"i":1.5})"
       "\n"
       "{not json\n\n",
       R"({"a":{"list":[1,2,3],"s":"x"},"arr":[{"q":1}],"n":null})"},
      {"a second kind-0 line discards earlier edits",
       R"({"kind":1,"k":["a","s"],"v":"y"})"
       "\n"
       R"({"kind":0,"v":{"fresh":true}})",
       R"({"fresh":true})"},
  };
  // A newline is added after the edits, so the last edit is a complete line; a case with several
  // edits separates them itself.
  for (const Case& c : cases) {
    EXPECT_EQ(Replay(init + c.edits + "\n"), json::parse(c.want).dump()) << c.name;
  }
}

// Each case is a whole log with no shared kind-0 line, checking when the replay yields a document,
// yields none, or stops with an error.
TEST(VSCodeOpLog, DocumentOrNoneOrError) {
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  } cases[] = {
      {"edits before the first kind-0 line are ignored",
       R"({"kind":1,"k":["x"],"v":1})"
       "\n"
       R"({"kind":0,"v":{"a":1}})"
       "\n",
       R"({"a":1})"},
      {"no kind-0 line gives no document",
       R"({"kind":1,"k":["x"],"v":1})"
       "\n",
       "none"},
      {"an empty log gives no document", "", "none"},
      {"a kind-0 value of null leaves no document",
       R"({"kind":0,"v":{"a":1}})"
       "\n"
       R"({"kind":0,"v":null})"
       "\n",
       "none"},
      {"a kind-0 line without value stops the replay",
       R"({"kind":0})"
       "\n",
       "error: jsonl initial: unexpected end of JSON input"},
      {"a root that is not a container takes no edits",
       R"({"kind":0,"v":5})"
       "\n"
       R"({"kind":1,"k":["a"],"v":1})"
       "\n",
       "5"},
      {"a last line without newline counts", R"({"kind":0,"v":[1]})", "[1]"},
  };
  // The want is either the compact document, "none", or the error text as Replay formats it.
  for (const Case& c : cases) EXPECT_EQ(Replay(c.log), c.want) << c.name;
}

// The log holds, in order: a broken line, the kind-0 line, "[1,2]", a push of [1] onto "a", and a
// last line cut off mid-object.
TEST(VSCodeOpLog, CountsLinesThatAreNotJSON) {
  ParseWarnings skipped;
  // "[1,2]" is valid JSON that decodeOp rejects as not an object, so it is passed over without
  // being counted; only "{not json" adds to LinesNotJSON.
  util::Result<std::optional<std::string>> doc = reconstructJSONLText(
      "log", "{not json\n" R"({"kind":0,"v":{"a":[]}})" "\n[1,2]\n{\"kind\":2,\"k\":[\"a\"],\"v\":[1]}\n{\"kind\":2,",
      &skipped);
  // Both the result and the optional inside it are checked before being dereferenced below.
  ASSERT_TRUE(doc.ok() && *doc);
  // The push onto the empty array "a" leaves {"a":[1]}, in the compact form the replay writes.
  EXPECT_EQ(**doc, R"({"a":[1]})");
  // The cut-off last line may still be being written: not counted.
  EXPECT_EQ(skipped.LinesNotJSON, 1);
}

TEST(VSCodeOpLog, FileErrors) {
  testing::TempTree t;
  // No file is written under that name, so the open fails and the error must carry "open " and the
  // path.
  util::Result<std::optional<std::string>> missing = reconstructJSONL(t.Path("none.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("open " + t.Path("none.jsonl")), std::string::npos);

  // A document nested deeper than any writer of ours goes is refused, not
  // written out recursively.
  std::string deep = R"({"kind":0,"v":{"a":1}})"
                     "\n";
  // Each line nests at most 601 levels (the object plus the 600 arrays in "v"), so both pass the
  // per-line limit of 1000.
  std::string value;
  for (int i = 0; i < 600; ++i) value += "[";
  for (int i = 0; i < 600; ++i) value += "]";
  // The first set puts the 600 nested arrays under "a", the root object's member.
  deep += R"({"kind":1,"k":["a"],"v":)" + value + "}\n";
  // The second set's path is "a" and 599 zeros: navigation walks "a" and 598 zeros down to the
  // array 600 levels deep, and the last 0 replaces its only element with another 600 levels,
  // giving 1200 levels in all, more than 1000.
  deep += R"({"kind":1,"k":["a")";
  for (int i = 0; i < 599; ++i) deep += ",0";
  deep += R"(],"v":)" + value + "}\n";
  // Only the finished document is too deep, so the error comes from the check made before the
  // document is written out.
  util::Result<std::optional<std::string>> tooDeep = reconstructJSONL(t.File("deep.jsonl", deep));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_NE(tooDeep.error().message().find("nested too deep"), std::string::npos);
}

}  // namespace
}  // namespace quorlant::parser
