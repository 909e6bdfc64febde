/*
 * Looks up the built-in web files by path and gives a file name's content type by its extension.
 * The constructor sorts the table by path once, so that Find can binary-search it with
 * lower_bound. ContentTypeForPath checks the last extension of a name against a fixed list.
 */
#include "server/web_assets.h"

#include <algorithm>

namespace quorlant::server {

WebAssets::WebAssets(std::vector<WebAsset> files) : files_(std::move(files)) {
  // Find's lower_bound depends on this order. When two files share a path, which one Find returns
  // is not fixed, because std::sort does not keep the input order.
  std::sort(files_.begin(), files_.end(),
            [](const WebAsset& a, const WebAsset& b) { return a.path < b.path; });
}

std::optional<WebAsset> WebAssets::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const WebAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first entry not less than `path`, so the equality check is what rejects
  // a near miss, such as "app" landing on "app.js".
  if (it == files_.end() || it->path != path) return std::nullopt;
  return *it;
}

std::string_view ContentTypeForPath(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  const size_t dot = path.rfind('.');
  // Only a dot in the last path segment counts, so "v1.2/readme" has no extension and gets
  // octet-stream. The match is case-sensitive, so ".PNG" also gets octet-stream.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    const std::string_view ext = path.substr(dot);
    for (const Type& t : kTypes) {
      if (t.ext == ext) return t.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace quorlant::server
