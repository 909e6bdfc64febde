// The web UI's files, built into the program and served from the root of
// the site (Server::handleSPA).
//
// A WebAssets is an immutable table of files by path; it may be read from
// any number of threads. The build of the web UI provides the table of the
// real UI by defining EmbeddedWebAssets (a generated source file that takes
// the place of placeholder_assets.cpp).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quorlant::server {

struct WebAsset {
  std::string_view path;          // relative, no leading "/": "index.html", "assets/app.js"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view data;
};

class WebAssets {
 public:
  // The views must stay valid for the table's life (static data).
  explicit WebAssets(std::vector<WebAsset> files);
  // The file at `path` (relative, as above); nullopt when there is none.
  std::optional<WebAsset> Find(std::string_view path) const;

 private:
  std::vector<WebAsset> files_;  // sorted by path
};

// The files built into this program. Always holds "index.html".
const WebAssets& EmbeddedWebAssets();

// The content type for a file name by its extension ("application/octet-stream"
// when unknown), for generated tables.
std::string_view ContentTypeForPath(std::string_view path);

}  // namespace quorlant::server
