#include "webui/built_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlant::webui {
namespace {

// The embedded table is the real build of the UI: its index page loads a
// script bundle that is itself in the table, with a JavaScript type.
TEST(BuiltAssetsTest, IndexAndItsBundleAreEmbedded) {
  const server::WebAssets* assets = BuiltAssets();
  ASSERT_NE(assets, nullptr);
  auto index = assets->Find("index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->content_type.substr(0, 9), "text/html");
  const std::string html(index->data);
  auto src = html.find("src=\"");
  ASSERT_NE(src, std::string::npos) << html;
  src += 5;
  std::string script = html.substr(src, html.find('"', src) - src);
  while (!script.empty() && (script[0] == '.' || script[0] == '/')) script.erase(0, 1);
  auto bundle = assets->Find(script);
  ASSERT_TRUE(bundle.has_value()) << script;
  EXPECT_NE(bundle->content_type.find("javascript"), std::string::npos);
  EXPECT_GT(bundle->data.size(), 1000u);
}

}  // namespace
}  // namespace quorlant::webui
