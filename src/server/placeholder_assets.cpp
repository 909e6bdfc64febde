// The web UI of builds made before the UI itself is built in: one page that
// says so. The UI build replaces this file with the generated table of its
// files.
#include "server/web_assets.h"

namespace quorlant::server {

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Quorlant</title>
  </head>
  <body>
    <div id="app">
      <h1>Quorlant</h1>
      <p>The web interface is not part of this build. The JSON API is served under <a href="/api/v1/version">/api/v1/</a>.</p>
    </div>
  </body>
</html>
)";

}  // namespace

const WebAssets& EmbeddedWebAssets() {
  static const WebAssets assets({{"index.html", "text/html; charset=utf-8", kIndex}});
  return assets;
}

}  // namespace quorlant::server
